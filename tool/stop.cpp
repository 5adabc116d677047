// `brelk stop <name>`: asks the named listener to end.

#include "tool/commands.hpp"
#include "tool/io.hpp"
#include "tool/state.hpp"

namespace brelk {

int run_stop(const std::string& name) {
    const auto kvo = kvo_home();
    if (!kvo) {
        report("stop: no state directory: set KVO_HOME or HOME");
        return 1;
    }
    const ListenerDir dir = listener_dir(*kvo, name);
    if (!is_accepting(dir)) {
        report("stop: no live listener named '" + name + "'");
        return 1;
    }
    // The request names the listener's session, so it never stops a later
    // listener of the same name.
    const auto record = read_listener_record(dir);
    if (!record) {
        report("stop: cannot read " + path_to_utf8(dir.listener_lock()));
        return 1;
    }
    if (auto ec = write_atomically(dir.tmp(), dir.stop_request(), stop_request_text(record->session))) {
        report("stop: cannot write " + path_to_utf8(dir.stop_request()) + ": " + ec.message());
        return 1;
    }
    return 0;
}

}  // namespace brelk
