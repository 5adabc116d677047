// A growable byte buffer for texts that may grow to hundreds of megabytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace platform {

// Appends in amortised constant time. Large buffers grow without copying
// where the OS can move pages instead (Linux: mremap), and ask for huge pages
// so that touching fresh memory costs far fewer page faults. Move-only.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          capacity_(std::exchange(o.capacity_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            release();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { release(); }

    // Throws std::bad_alloc when the memory cannot be had; the buffer is then
    // unchanged.
    void append(std::string_view bytes);
    void push_back(char c) { append(std::string_view(&c, 1)); }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }

private:
    // Makes room for at least `capacity` bytes, keeping the content.
    void grow(std::size_t capacity);
    void release() noexcept;

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
