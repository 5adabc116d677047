#include "platform/args.hpp"

namespace platform {

Result<std::vector<std::string>> command_line_args(int argc, char** argv) {
    // The bytes main received are the arguments: nothing is read from /proc,
    // which a sandbox may hide.
    std::vector<std::string> args;
    if (argc > 0 && argv != nullptr) {
        args.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
    }
    return args;
}

}  // namespace platform
