/*
 * Builds a listener's folder path from the environment; open_listener goes through
 * open_state_home, so a missing home is reported once, there, and comes back as an empty optional.
 */
#include "tool/open_listener.hpp"

#include "tool/io.hpp"

namespace brelk {

std::optional<fs::path> open_state_home(std::string_view command) {
    auto kvo = kvo_home();
    if (!kvo) {
        std::string message(command);
        if (!message.empty()) message += ": ";
        message += "no state directory: set KVO_HOME or HOME";
        report(message);
    }
    return kvo;
}

std::optional<ListenerDir> open_listener(std::string_view command, const std::string& name, ListenerNeed need) {
    const auto kvo = open_state_home(command);
    if (!kvo) {
        return std::nullopt;
    }
    ListenerDir dir = listener_dir(*kvo, name);
    // Live means that accepting.lock is held. With ListenerNeed::any the path is returned even if
    // no such folder exists.
    if (need == ListenerNeed::live && !is_accepting(dir)) {
        report(std::string(command) + ": no live listener named '" + name + "'");
        return std::nullopt;
    }
    return dir;
}

}  // namespace brelk
