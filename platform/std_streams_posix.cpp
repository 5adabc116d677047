#include "platform/std_streams.hpp"

namespace platform {

void set_std_streams_binary() {}

}  // namespace platform
