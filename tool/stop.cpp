// `brelk stop <name>`: asks the named listener to end.

#include "tool/commands.hpp"
#include "tool/io.hpp"
#include "tool/open_listener.hpp"
#include "tool/state.hpp"

namespace brelk {

int stop_command(const std::string& name, const Faults& faults) {
    if (faults.has(Fault::stop_flood)) {
        write_filler_lines(flood_bytes_from_environment(), write_stdout);
        write_filler_lines(flood_bytes_from_environment(), write_stderr);
    }
    const auto opened = open_listener("stop", name, ListenerNeed::live);
    if (!opened) {
        return 1;
    }
    const ListenerDir& dir = *opened;
    // The request names the listener's session, so it never stops a later
    // listener of the same name.
    const auto record = read_listener_record(dir);
    if (!record) {
        report("stop: cannot read " + path_to_utf8(dir.listener_lock()));
        return 1;
    }
    if (auto written = write_atomically(dir.tmp(), dir.stop_request(), stop_request_text(record->session)); !written) {
        report("stop: cannot write " + path_to_utf8(dir.stop_request()) + ": " + written.error().message());
        return 1;
    }
    return 0;
}

}  // namespace brelk
