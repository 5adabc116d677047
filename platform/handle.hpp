// An owned operating-system handle: a descriptor on POSIX, a HANDLE on
// Windows. The one type that closes such a handle, so that classes holding
// one can keep their default moves.
#pragma once

#include <utility>

namespace platform {

#ifdef _WIN32
using NativeHandle = void*;
inline constexpr NativeHandle invalid_native_handle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle invalid_native_handle = -1;
#endif

// Closes its handle on destruction; a move leaves the source empty. Move-only.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(NativeHandle h) noexcept : h_(h) {}
    OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
    OwnedHandle& operator=(OwnedHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    bool is_open() const noexcept { return h_ != invalid_native_handle; }
    explicit operator bool() const noexcept { return is_open(); }
    NativeHandle get() const noexcept { return h_; }
    // Gives the handle up without closing it.
    NativeHandle release() noexcept { return std::exchange(h_, invalid_native_handle); }
    // Closes the handle (if any). Implemented by the platform twin.
    void reset() noexcept;

private:
    NativeHandle h_ = invalid_native_handle;
};

}  // namespace platform
