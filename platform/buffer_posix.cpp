#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/buffer.hpp"

namespace platform {

namespace {

// From this size on the buffer lives in its own mapping: it grows by
// mremap, which moves page tables instead of bytes, and asks for huge pages.
constexpr std::size_t mapped_from = std::size_t{4} << 20;
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t n, std::size_t unit) { return (n + unit - 1) / unit * unit; }

}  // namespace

void ByteBuffer::grow(std::size_t capacity) {
    if (capacity < mapped_from) {
        void* p = std::realloc(data_, capacity);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        capacity_ = capacity;
        return;
    }
    capacity = round_up(capacity, huge_page);
    void* p = nullptr;
    if (capacity_ >= mapped_from) {
        p = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    } else {
        p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED && size_ != 0) std::memcpy(p, data_, size_);
        if (p != MAP_FAILED) std::free(data_);
    }
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Best effort: where transparent huge pages are off, this changes nothing.
    (void)::madvise(p, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
}

void ByteBuffer::release() noexcept {
    if (capacity_ >= mapped_from) {
        ::munmap(data_, capacity_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

}  // namespace platform
