// UTF-8 checks shared by the JSON reader and writer, the validator and the
// object-store client.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::utf8 {

// Decodes the sequence at s[i]; returns its length, or 0 when it is not valid
// UTF-8 (overlong forms, surrogates and code points above U+10FFFF included).
inline size_t Decode(std::string_view s, size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    auto bits = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
        cp = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
        cp = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
        return (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) ? 0 : 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        cp = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
        return (cp < 0x10000 || cp > 0x10FFFF) ? 0 : 4;
    }
    return 0;
}

inline size_t Length(std::string_view s, size_t i) {
    char32_t cp;
    return Decode(s, i, cp);
}

// Whether all of `s` is valid UTF-8.
inline bool Valid(std::string_view s) {
    for (size_t i = 0, n = 0; i < s.size(); i += n) {
        n = Length(s, i);
        if (n == 0) return false;
    }
    return true;
}

}  // namespace platform::utf8
