/*
 * Moves bytes between the standard streams and memory, handing failures back to the caller, except
 * in report, which drops the result of its own write.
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
        // A short count means end of input or an error; ferror below tells them apart.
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

bool write_stderr(std::string_view bytes) {
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stderr) == bytes.size();
    // Flushes even after a short write, so what was buffered still goes out.
    return std::fflush(stderr) == 0 && written;
}

bool write_filler_lines(std::size_t bytes, bool (*write)(std::string_view)) {
    constexpr std::size_t line_size = 100;
    std::string line(line_size - 1, 'f');
    line += '\n';
    std::string chunk;
    // 10485 whole lines, 1048500 bytes, so each chunk ends on a line feed.
    for (std::size_t i = 0; i < (std::size_t{1} << 20) / line_size; ++i) {
        chunk += line;
    }
    while (bytes >= chunk.size()) {
        if (!write(chunk)) {
            return false;
        }
        bytes -= chunk.size();
    }
    std::string rest(bytes / line_size * line_size, 'f');
    for (std::size_t end = line_size - 1; end < rest.size(); end += line_size) {
        rest[end] = '\n';
    }
    // For 250 bytes left, rest holds two full lines, then 49 'f' and a line feed.
    if (bytes % line_size != 0) {
        rest.append(bytes % line_size - 1, 'f');
        rest += '\n';
    }
    // Zero bytes succeed without calling write.
    return rest.empty() || write(rest);
}

void report(std::string_view message) {
    std::string line = "brelk: ";
    line += message;
    line += '\n';
    write_stderr(line);
}

}  // namespace brelk
