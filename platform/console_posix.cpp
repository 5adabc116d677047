/*
 * Asks isatty about standard output; preparing the console does nothing here.
 */
#include <unistd.h>

#include "platform/console.hpp"

namespace platform {

bool stdout_is_console() { return ::isatty(STDOUT_FILENO) == 1; }

void prepare_console() {}

}  // namespace platform
