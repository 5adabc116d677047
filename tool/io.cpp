/*
 * Wraps the process's standard streams, turning short reads and writes into plain success or
 * failure for the commands.
 */
#include "tool/io.hpp"

#include <cstdio>

#include "platform/std_streams.hpp"

namespace brelk {

std::optional<std::string> read_stdin() {
    std::string bytes;
    char buf[8192];
    for (;;) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
        bytes.append(buf, n);
        // A short count means end of input or an error; ferror tells them apart afterwards, and an
        // error discards what was already read.
        if (n < sizeof buf) {
            break;
        }
    }
    if (std::ferror(stdin)) {
        return std::nullopt;
    }
    return bytes;
}

bool write_stdout(std::string_view bytes) { return platform::write_stdout_direct(bytes) == bytes.size(); }

void write_stderr(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void report(std::string_view message) {
    std::string line = "brelk: ";
    line += message;
    line += '\n';
    write_stderr(line);
}

}  // namespace brelk
