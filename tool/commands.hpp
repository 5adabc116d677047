// The tool's commands. Each returns the process exit status: 0 success,
// 1 a runtime error (reported on stderr), 2 a usage error.
#pragma once

#include <chrono>
#include <string>

#include "tool/faults.hpp"

namespace brelk {

struct ListenOptions {
    std::string name;
    bool setup = false;  // create the state directories when missing
    std::chrono::milliseconds pulse{100};
    std::string self_path;  // this executable, for the grandchild fault
};

int listen_command(const ListenOptions& options, const Faults& faults);
int send_command(const std::string& name, const std::string& sender, const Faults& faults);
int hook_check_command(const Faults& faults);
int stop_command(const std::string& name, const Faults& faults);
int status_command(const std::string& name);

// Hidden: sleeps, then exits 0 (the listener's grandchild).
int sleep_command(std::chrono::milliseconds duration);

}  // namespace brelk
