// Numbers written in decimal: whole numbers as settings, command lines and
// file names hold them, and fixed-point numbers as reports write them.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace text {

// `digits` as a `Number`: one or more decimal digits and nothing else (no
// sign, no space, no leading '+'), within the type's range; nothing
// otherwise.
template <typename Number>
std::optional<Number> whole_number(std::string_view digits) {
    static_assert(std::is_integral_v<Number>);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    Number value{};
    const char* const end = digits.data() + digits.size();
    const auto [stop, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return value;
}

// `v` with `decimals` digits after the point (0 to 17), rounded as printf's
// "%.*f" rounds, with a point whatever the locale; never "-0" for a zero.
inline std::string fixed(double v, int decimals) {
    char buf[400];  // the longest double written in full, with its decimals
    const auto r = std::to_chars(buf, buf + sizeof buf, v + 0.0, std::chars_format::fixed, decimals);
    return std::string(buf, r.ptr);
}

}  // namespace text
