#include "text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "text/utf8_step.hpp"

namespace text {

namespace {

// Index of the first byte at or after `pos` that is not ASCII, or the size.
// Texts are mostly ASCII and may be hundreds of MB, so this looks at 32
// bytes per step (which compilers turn into vector code), then eight.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
    constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    while (pos + 32 <= size) {
        std::uint64_t words[4];
        std::memcpy(words, data + pos, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) & high_bits) {
            break;
        }
        pos += 32;
    }
    while (pos + 8 <= size) {
        std::uint64_t word;
        std::memcpy(&word, data + pos, sizeof word);
        if (word & high_bits) {
            break;
        }
        pos += 8;
    }
    while (pos < size && static_cast<unsigned char>(data[pos]) < 0x80) {
        ++pos;
    }
    return pos;
}

// Index of the first invalid sequence at or after `pos`, or the size.
std::size_t first_invalid(std::string_view bytes, std::size_t pos) {
    while (true) {
        pos = skip_ascii(bytes, pos);
        if (pos == bytes.size()) {
            return pos;
        }
        const detail::Utf8Step step = detail::utf8_step(bytes, pos);
        if (!step.valid) {
            return pos;
        }
        pos += step.length;
    }
}

constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return first_invalid(bytes, 0) == bytes.size();
}

std::string decode_lossy(std::string_view bytes) {
    std::size_t bad = first_invalid(bytes, 0);
    if (bad == bytes.size()) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t pos = 0;
    while (bad < bytes.size()) {
        out.append(bytes.substr(pos, bad - pos));
        out.append(replacement_utf8);
        pos = bad + detail::utf8_step(bytes, bad).length;
        bad = first_invalid(bytes, pos);
    }
    out.append(bytes.substr(pos));
    return out;
}

namespace {

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string_view utf8_prefix(std::string_view bytes, std::size_t size) {
    if (bytes.size() <= size) return bytes;
    std::size_t keep = size;
    while (keep > 0 && continuation(bytes[keep])) --keep;
    return bytes.substr(0, keep);
}

std::string_view utf8_suffix(std::string_view bytes, std::size_t size) {
    std::size_t from = bytes.size() > size ? bytes.size() - size : 0;
    while (from < bytes.size() && continuation(bytes[from])) ++from;
    return bytes.substr(from);
}

}  // namespace text
