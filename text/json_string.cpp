/*
 * Escapes text byte by byte for use inside a JSON string.
 */
#include "text/json_string.hpp"

#include <cstdio>

namespace text {

void append_json_string_body(std::string& out, std::string_view s) {
    for (const char c : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the control
        // character test.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
}

}  // namespace text
