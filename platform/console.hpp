// What the console is, and getting it ready for UTF-8 and colour.
#pragma once

namespace platform {

// True when standard output is a terminal / console.
bool stdout_is_console();

// Makes the console take UTF-8 and virtual-terminal colour sequences where
// the platform needs to be told (Windows). No effect elsewhere.
void prepare_console();

}  // namespace platform
