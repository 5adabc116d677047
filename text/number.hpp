// Whole numbers written in decimal, as settings, command lines and file
// names hold them.
#pragma once

#include <charconv>
#include <optional>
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

}  // namespace text
