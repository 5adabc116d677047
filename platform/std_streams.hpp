// The process's own standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Gives each of the descriptors 0, 1 and 2 that is closed a stand-in, so
// that no file the program opens later takes its number (and a report meant
// for standard output lands in it). For main, before anything is opened. The
// stand-in for standard output or error is the null device opened for
// reading only: writes to it fail as they would on the closed descriptor, so
// a closed standard output is still found and reported. No effect on
// Windows, where files never take a standard stream's place.
void occupy_closed_std_streams() noexcept;

// Puts stdin, stdout and stderr into binary mode, so bytes pass unchanged
// (no LF <-> CR LF translation, no Ctrl-Z end of input) where the C runtime
// would translate them (Windows). No effect elsewhere.
void set_std_streams_binary();

// Writes `bytes` straight to standard output, past any C runtime buffer,
// continuing partial writes. Returns how many bytes went out: fewer than
// asked means the write failed there.
std::size_t write_stdout_direct(std::string_view bytes);

}  // namespace platform
