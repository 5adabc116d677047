// The tool's own standard streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brelk {

// Standard input to its end; nothing on a read error.
std::optional<std::string> read_stdin();

// Writes every byte to stdout at once, unbuffered (the reader is usually a
// pipe waiting for whole lines); false when the write failed.
bool write_stdout(std::string_view bytes);

// Writes every byte to stderr.
void write_stderr(std::string_view bytes);

// "brelk: <message>\n" on stderr.
void report(std::string_view message);

}  // namespace brelk
