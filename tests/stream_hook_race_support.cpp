#include "tests/stream_hook_race_support.hpp"
