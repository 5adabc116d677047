// What the soak does when an interrupt ends it: the history takes no more
// events, and one note on standard error says how far the run got and how
// to re-check what was kept.
#pragma once

#include <string>
#include <string_view>

namespace soak {

// As the interrupt's cleanup begins: the history takes no more events, so
// that the runs the cleanup ends are not recorded as the tool's doing.
void close_history_on_interrupt();

// After the cleanup, one line on standard error: the signal, how far the run
// got, and where its history is and how to re-check it (or how to keep one).
void write_interrupt_note(std::string_view signal);

// `word` as one word of a shell command line: quoted when it holds more
// than letters, digits and the usual path characters.
std::string shell_word(const std::string& word);

}  // namespace soak
