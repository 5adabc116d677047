// A stand-in for the tool in the plumbing tests. It does what the script
// file "<HOME>/fake_tool.txt" says, one command per line, in order:
//   out HEX        write these bytes to standard output
//   err HEX        write these bytes to standard error
//   stdin          copy standard input to standard output
//   args           write each argument and a line feed to standard output
//   env NAME       write "NAME=value" or "NAME unset" and a line feed
//   sleep MS       sleep
//   flood          write to standard output without end
//   exit CODE      end with this exit code
// HOME comes from the environment the tool is started with, so each test
// steers the stand-in through the home it created.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void put(std::FILE* f, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const char* home = std::getenv("HOME");
    if (home == nullptr) return 90;
#ifdef _WIN32
    std::ifstream script(std::string(home) + "\\fake_tool.txt");
#else
    std::ifstream script(std::string(home) + "/fake_tool.txt");
#endif
    if (!script) return 91;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string cmd, arg;
        words >> cmd >> arg;
        if (cmd == "out") {
            put(stdout, from_hex(arg));
        } else if (cmd == "err") {
            put(stderr, from_hex(arg));
        } else if (cmd == "stdin") {
            std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
            put(stdout, all);
        } else if (cmd == "args") {
            for (int i = 1; i < argc; ++i) put(stdout, std::string(argv[i]) + "\n");
        } else if (cmd == "env") {
            const char* v = std::getenv(arg.c_str());
            put(stdout, v ? arg + "=" + v + "\n" : arg + " unset\n");
        } else if (cmd == "flood") {
            const std::string chunk(65536, 'f');
            for (;;) put(stdout, chunk);
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
        } else if (cmd == "exit") {
            return std::stoi(arg);
        } else {
            return 92;
        }
    }
    return 0;
}
