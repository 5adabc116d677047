// What every command does first: find the state folder and, for the
// commands that name a listener, that listener's folder. Each failure is
// reported on stderr as the command's own ("send: no state directory: ...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tool/state.hpp"

namespace brelk {

// The state folder (kvo_home), or nothing with the reason reported.
// `command` prefixes the message ("send"); empty for the listener, whose
// messages carry no prefix.
std::optional<fs::path> open_state_home(std::string_view command);

enum class ListenerNeed {
    any,   // the folder, whether a listener runs or not
    live,  // a listener of that name must be taking messages
};

// The folder of the listener `name`, or nothing with the reason reported:
// no state folder, or (ListenerNeed::live) no live listener of that name.
std::optional<ListenerDir> open_listener(std::string_view command, const std::string& name, ListenerNeed need);

}  // namespace brelk
