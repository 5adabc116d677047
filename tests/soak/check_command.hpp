// `stream_hook_soak --check DIR`: the verdict made again from a kept
// history, printed as the run prints it; starts no tool.
#pragma once

#include <string>

namespace soak {

// Reads DIR/history.jsonl and prints the header, the figures and the
// verdict. Exit status 0 when it passes, else 101.
int check_history(const std::string& dir);

}  // namespace soak
