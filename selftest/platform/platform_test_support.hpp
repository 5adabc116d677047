// Shared helpers of the platform tests: the child program's command and the
// bytes `spew` writes (the hang guard: test_support.hpp).
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "selftest/support/test_support.hpp"

namespace selftest {

inline platform::Command child_command(std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = SELFTEST_CHILD;
    cmd.args = std::move(args);
    return cmd;
}

// What `spew` writes: stdout cycles through a..z, stderr through A..Z.
inline std::string spew_bytes(std::size_t n, char first) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
    return s;
}

// Sets a variable of this process's environment, which children inherit.
inline void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace selftest
