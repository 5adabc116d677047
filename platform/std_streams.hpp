// The process's own standard streams.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Puts stdin, stdout and stderr into binary mode, so bytes pass unchanged
// (no LF <-> CR LF translation, no Ctrl-Z end of input) where the C runtime
// would translate them (Windows). No effect elsewhere.
void set_std_streams_binary();

// Writes `bytes` straight to standard output, past any C runtime buffer,
// continuing partial writes. Returns how many bytes went out: fewer than
// asked means the write failed there.
std::size_t write_stdout_direct(std::string_view bytes);

}  // namespace platform
