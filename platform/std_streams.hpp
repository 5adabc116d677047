// The process's own standard streams.
#pragma once

namespace platform {

// Puts stdin, stdout and stderr into binary mode, so bytes pass unchanged
// (no LF <-> CR LF translation, no Ctrl-Z end of input) where the C runtime
// would translate them (Windows). No effect elsewhere.
void set_std_streams_binary();

}  // namespace platform
