#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include "platform/std_streams.hpp"

namespace platform {

void set_std_streams_binary() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
}

}  // namespace platform
