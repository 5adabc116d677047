#include <cstdlib>
#include <new>

#include "platform/buffer.hpp"

namespace platform {

// Huge pages need a privilege ordinary users lack on Windows, so the buffer
// simply grows through the C heap.
void ByteBuffer::grow(std::size_t capacity) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
}

void ByteBuffer::release() noexcept {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace platform
