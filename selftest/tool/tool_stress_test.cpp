// Exactly-once under a real race: one listener, several threads running
// `send` and several running `hook-check` at the same time. Every message
// must come out exactly once across the listener's stdout and all hook-check
// outputs, and no path may reorder one sender's messages.
//
// TOOL_STRESS_ROUNDS sets the number of rounds (default 3).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>

#include "tool_harness.hpp"

namespace tool_test {
namespace {

// A round sends 4 * 12 = 48 messages while the 3 hook threads compete with the listener for them.
constexpr int senders = 4;
constexpr int messages_per_sender = 12;
constexpr int hook_threads = 3;
// Pulses from "the listener usually wins" to "the hook check often wins".
constexpr long pulses_ms[] = {10, 1, 40};

// Text that is not a number reads as 0 through atoi, so "abc", "0" and "-2" all give the default
// of 3, while "5x" gives 5.
int rounds() {
    const char* value = std::getenv("TOOL_STRESS_ROUNDS");
    const int n = value ? std::atoi(value) : 0;
    return n > 0 ? n : 3;
}

// The text doubles as the key when deliveries are counted, so it must be unique within a round,
// and parse_message must accept the same pattern: (0, 2, 11) gives "msg-r0-s2-i11".
std::string message_text(int round, int sender, int index) {
    return "msg-r" + std::to_string(round) + "-s" + std::to_string(sender) + "-i" + std::to_string(index);
}

// The sender and index of a message line, or nothing for a foreign line.
std::optional<std::pair<int, int>> parse_message(const std::string& line) {
    int round = 0, sender = 0, index = 0;
    char tail = 0;
    // The final %c catches trailing characters: "msg-r0-s2-i11" converts exactly 3 fields,
    // "msg-r0-s2-i11x" converts 4 and "msg-r0-s2" only 2, so the last two count as foreign.
    if (std::sscanf(line.c_str(), "msg-r%d-s%d-i%d%c", &round, &sender, &index, &tail) != 3) {
        return std::nullopt;
    }
    return std::pair{sender, index};
}

// One path's output in order: a sender's messages must rise.
void expect_sender_order(const std::string& path, const std::string& output) {
    std::map<int, int> last;
    for (const std::string& line : lines_of(output)) {
        const auto m = parse_message(line);
        if (!m) {
            continue;
        }
        // Gaps are fine, since another path may have taken the messages between: 0, 3, 7 passes. A
        // repeat such as 3, 3 fails just as 3, 2 does.
        const auto it = last.find(m->first);
        if (it != last.end()) {
            EXPECT_LT(it->second, m->second) << path << " reordered sender " << m->first << ":\n" << output;
        }
        last[m->first] = m->second;
    }
}

void run_round(int round) {
    // Rounds cycle through the pulses: 0, 1, 2, 3 use 10, 1, 40, 10 ms, so the default of 3 rounds
    // tries each once.
    const long pulse = pulses_ms[round % std::size(pulses_ms)];
    SCOPED_TRACE("round " + std::to_string(round) + ", pulse " + std::to_string(pulse) + " ms");
    Sandbox box;
    Listener listener(box, fresh_name("stress"), {.fault = "", .pulse_ms = pulse, .pipe_stderr = false});
    const auto session = listener.wait_for_session();
    ASSERT_TRUE(session.has_value());

    // Each thread writes only to the slot of its own index, and the slots are read after the
    // joins, so no lock is needed. A send that throws leaves its accepted entry false.
    std::vector<std::string> send_errors[senders];
    bool accepted[senders][messages_per_sender] = {};
    std::vector<std::string> hook_errors[hook_threads];
    std::string hook_outputs[hook_threads];
    std::atomic<bool> sending_done{false};

    std::vector<std::thread> threads;
    for (int h = 0; h < hook_threads; ++h) {
        threads.emplace_back([&, h] {
            // At least one run each, and on until every send has returned.
            do {
                // An exception leaving a thread's function would terminate the whole test program,
                // so it is recorded as an error and reported after the join.
                try {
                    const RunResult r = hook_check(box, *session);
                    hook_outputs[h] += r.out;
                    if (r.code() != 0 || !r.err.empty()) {
                        hook_errors[h].push_back("exit " + std::to_string(r.code()) + ": " + r.err);
                    }
                } catch (const std::exception& e) {
                    hook_errors[h].push_back(e.what());
                }
            } while (!sending_done.load());
        });
    }
    std::vector<std::thread> sender_threads;
    for (int s = 0; s < senders; ++s) {
        sender_threads.emplace_back([&, s] {
            for (int i = 0; i < messages_per_sender; ++i) {
                try {
                    // The next send starts only after this one has returned, which is what gives a
                    // sender's messages a defined order to check.
                    const RunResult r = send(box, listener.name(), message_text(round, s, i) + "\n");
                    accepted[s][i] = r.code() == 0;
                    if (r.code() != 0) {
                        send_errors[s].push_back("exit " + std::to_string(r.code()) + ": " + r.err);
                    }
                } catch (const std::exception& e) {
                    send_errors[s].push_back(e.what());
                }
            }
        });
    }
    for (auto& t : sender_threads) {
        t.join();
    }
    // Set after the senders are joined and before the hook threads are: those loop until they see
    // it, so joining them first would never return.
    sending_done = true;
    for (auto& t : threads) {
        t.join();
    }

    // Stop, exit and end of output are awaited in turn, so that the stream read below is complete
    // before anything is counted.
    ASSERT_EQ(stop(box, listener.name()).code(), 0);
    ASSERT_TRUE(listener.wait_for_exit(20s)) << "listener did not end after stop";
    ASSERT_TRUE(listener.wait_for_out_end(10s));

    for (const auto& errors : send_errors) {
        // The streamed text is evaluated only when the expectation fails, so front() is never
        // called on an empty vector.
        EXPECT_TRUE(errors.empty()) << "a send failed: " << errors.front();
    }
    for (const auto& errors : hook_errors) {
        EXPECT_TRUE(errors.empty()) << "a hook check failed: " << errors.front();
    }

    std::map<std::string, int> seen;
    const std::string stream = listener.out();
    int by_stream = 0, by_hook = 0;
    for (const std::string& line : lines_of(stream)) {
        ++seen[line];
        ++by_stream;
    }
    expect_sender_order("the stream", stream);
    for (int h = 0; h < hook_threads; ++h) {
        for (const std::string& line : lines_of(hook_outputs[h])) {
            ++seen[line];
            ++by_hook;
        }
        // Runs within one hook thread follow one another, so their joined output has an order;
        // between threads there is none to check.
        expect_sender_order("hook thread " + std::to_string(h), hook_outputs[h]);
    }
    for (int s = 0; s < senders; ++s) {
        for (int i = 0; i < messages_per_sender; ++i) {
            // A message that send refused must not come out at all.
            const std::string text = message_text(round, s, i);
            const int expected = accepted[s][i] ? 1 : 0;
            // Looking up a text that never came out inserts it with 0. Erasing it afterwards
            // leaves only lines that match no message of this round.
            EXPECT_EQ(seen[text], expected) << text << " delivered " << seen[text] << " times";
            seen.erase(text);
        }
    }
    for (const auto& [line, times] : seen) {
        ADD_FAILURE() << "unexpected output line '" << line << "' (" << times << " times)";
    }
    const fs::path dir = box.listener_dir(listener.name());
    EXPECT_TRUE(fs::is_empty(dir / "pending")) << "messages left undelivered";
    // Each message is a single line, so lines counted on both paths can be compared with entries
    // in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "delivered"), {}), by_stream + by_hook)
        << "every message is moved on once written";
    std::cout << "round " << round << " (pulse " << pulse << " ms): " << by_stream << " by the stream, " << by_hook
              << " by hook checks\n";
}

TEST(ExactlyOnce, ConcurrentSendsAndHookChecksDeliverEveryMessageOnce) {
    for (int round = 0; round < rounds(); ++round) {
        run_round(round);
        // A failed ASSERT returns only from run_round, so the loop has to check before it starts
        // another round.
        if (HasFatalFailure()) {
            return;
        }
    }
}

}  // namespace
}  // namespace tool_test
