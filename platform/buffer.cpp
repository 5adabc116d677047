/*
 * Appends by doubling capacity until the bytes fit, then copying them in.
 */
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/buffer.hpp"

namespace platform {

void ByteBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (bytes.size() > capacity_ - size_) {
        std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
        // With 4000 bytes held and 5000 arriving, 4096 becomes 8192, then 16384.
        while (capacity - size_ < bytes.size()) {
            // Another doubling would wrap; nothing has changed yet.
            if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
            capacity *= 2;
        }
        grow(capacity);
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace platform
