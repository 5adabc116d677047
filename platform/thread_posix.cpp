#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/thread.hpp"

namespace platform {

std::uint64_t current_thread_id() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

void set_current_thread_name(std::string_view name) {
    // Linux takes at most 15 bytes plus the terminator.
    std::string n(name.substr(0, 15));
    ::pthread_setname_np(::pthread_self(), n.c_str());
}

}  // namespace platform
