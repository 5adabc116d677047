// The child program of the benchmarks.
//
//   bench_child                    exits 0 at once (the spawn benchmark)
//   bench_child lines BYTES LEN    writes BYTES bytes to stdout as lines of
//                                  LEN bytes each, line feed included (the
//                                  last line shorter if BYTES is no multiple)
//   bench_child helper             leaves a helper behind, as a tool that
//                                  starts a daemon does: the helper, in a
//                                  session of its own with its standard
//                                  streams on /dev/null, sleeps for a minute
//                                  (so that it ends by itself at the latest
//                                  then); its process id is written to
//                                  stdout, and this process exits 0 at once
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

int write_lines(std::size_t bytes, std::size_t len) {
    std::string line(len - 1, 'x');
    line += '\n';
    // Whole lines in pieces of about 1 MiB, so every write is large and the
    // pipe, not this program, sets the pace.
    std::string piece;
    while (piece.size() + line.size() <= (std::size_t{1} << 20) || piece.empty()) piece += line;
    while (bytes > 0) {
        const std::size_t n = bytes < piece.size() ? bytes : piece.size();
        if (std::fwrite(piece.data(), 1, n, stdout) != n) return 1;
        bytes -= n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int leave_helper() {
    const pid_t helper = ::fork();
    if (helper < 0) return 1;
    if (helper == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::sleep(60);
        ::_exit(0);
    }
    std::printf("%d\n", static_cast<int>(helper));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc == 4 && std::string_view(argv[1]) == "lines") {
        const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
        const std::size_t len = std::strtoull(argv[3], nullptr, 10);
        if (len == 0) return 2;
        return write_lines(bytes, len);
    }
    if (argc == 2 && std::string_view(argv[1]) == "helper") return leave_helper();
    std::fputs("usage: bench_child [lines BYTES LEN | helper]\n", stderr);
    return 2;
}
