/*
 * Collects the results of child processes and the contents of pipes under deadlines. run_child()
 * spawns a child, feeds it and passes it to finish_child(), while read_line() and read_to_end()
 * take their limit from stop_after(). The only state kept between calls is the counter in
 * fresh_name().
 */
#include "selftest/support/test_support.hpp"

#include <atomic>
#include <utility>

namespace selftest {

platform::Result<ChildRun> finish_child(platform::Child& child, std::chrono::milliseconds hang_guard) {
    // The guard counts from this call, so the time run_child() spends writing input is not part of
    // it.
    auto finished = child.finish(platform::monotonic_now() + hang_guard);
    if (!finished) return finished.error();
    ChildRun run;
    // Fills the base part of `run` alone; `left` is set separately, once the child has finished.
    static_cast<platform::Finished&>(run) = std::move(finished).value();
    run.left = child.leftovers();
    return run;
}

platform::Result<ChildRun> run_child(const platform::Command& cmd, std::chrono::milliseconds hang_guard,
                                     std::string_view input) {
    auto child = platform::Child::spawn(cmd);
    if (!child) return child.error();
    if (!input.empty() && child.value().stdin_pipe()) {
        // A child that ends before reading everything is the child's
        // business; its exit status tells the test what happened.
        (void)child.value().stdin_pipe()->write_all(input);
    }
    return finish_child(child.value(), hang_guard);
}

namespace {

platform::Result<platform::ReadStop> stop_after(std::chrono::milliseconds hang_guard) {
    auto stop = platform::ReadStop::create();
    // One fixed moment covers all reads made with this stop, so output that trickles in does not
    // extend the limit.
    if (stop) stop.value().stop_at(platform::monotonic_now() + hang_guard);
    return stop;
}

}  // namespace

std::string read_line(platform::ReadPipe& pipe, std::chrono::milliseconds hang_guard) {
    std::string line;
    auto stop = stop_after(hang_guard);
    // Errors are not reported here: a result without a final line feed means the pipe ended, a
    // read failed or time ran out.
    if (!stop) return line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        // Reading single bytes leaves whatever follows the line feed in the pipe for the next
        // call.
        auto n = pipe.read(&c, 1, stop.value());
        if (!n || n.value() == 0) break;
        line += c;
    }
    return line;
}

platform::Result<std::string> read_to_end(platform::ReadPipe& pipe, std::chrono::milliseconds hang_guard) {
    auto stop = stop_after(hang_guard);
    if (!stop) return stop.error();
    std::string got;
    char buf[4096];
    for (;;) {
        auto n = pipe.read(buf, sizeof buf, stop.value());
        // An error drops the bytes gathered so far.
        if (!n) return n.error();
        if (n.value() == 0) return got;
        got.append(buf, n.value());
    }
}

std::string fresh_name(std::string_view prefix) {
    static std::atomic<int> counter{0};
    // Process 42 at clock reading 1000 gives "job_42_1000_0" for the first "job"; the atomic
    // counter separates threads that see the same reading.
    return std::string(prefix) + "_" + std::to_string(platform::current_process_id()) + "_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
           std::to_string(counter++);
}

}  // namespace selftest
