// The tool's own standard streams.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brelk {

// Standard input to its end; nothing on a read error.
std::optional<std::string> read_stdin();

// Writes every byte to stdout at once, unbuffered (the reader is usually a
// pipe waiting for whole lines); false when the write failed.
bool write_stdout(std::string_view bytes);

// Writes every byte to stderr; false when the write failed.
bool write_stderr(std::string_view bytes);

// Filler lines of 100 bytes ('f' and a line feed; the last one shorter to
// hit `bytes` exactly), handed to `write` in pieces of about 1 MiB so that
// the whole flood is never held in memory. False as soon as a write fails.
bool write_filler_lines(std::size_t bytes, bool (*write)(std::string_view));

// "brelk: <message>\n" on stderr.
void report(std::string_view message);

}  // namespace brelk
