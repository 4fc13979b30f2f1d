#include "protocol/text.h"

#include <cstdint>
#include <cstdio>

namespace lumivane {
namespace {

// Above 0x10FFFF, so it can never equal a decoded code point.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at `pos`; returns kInvalid and a length of 1 for a malformed sequence.
char32_t decode_at(std::string_view s, size_t pos, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = byte(pos);
    length = 1;
    if (b0 < 0x80) {
        return b0;
    }
    size_t need;
    char32_t c;
    char32_t min;
    // The lead byte gives the number of continuation bytes and the first payload bits. min rejects
    // overlong forms: C0 80 decodes to 0, which is below 0x80.
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, c = b0 & 0x07, min = 0x10000;
    } else {
        return kInvalid;
    }
    if (pos + need >= s.size()) {
        return kInvalid;  // sequence cut off by the end of the text
    }
    for (size_t i = 1; i <= need; ++i) {
        const uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return kInvalid;
        }
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    // Surrogates and values past 0x10FFFF are refused even when their bytes are well formed.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return kInvalid;
    }
    length = need + 1;
    return c;
}

// Start of the code point that ends just before `end`, or end - 1 when the bytes there are not one.
size_t previous_start(std::string_view s, size_t end) {
    // Tries lengths 1 to 4 and takes the first start whose code point ends exactly at end. A stray
    // continuation byte falls back to end - 1, which decode_at then reports as invalid.
    for (size_t back = 1; back <= 4 && back <= end; ++back) {
        size_t length = 0;
        if (decode_at(s, end - back, length) != kInvalid && length == back) {
            return end - back;
        }
    }
    return end - 1;
}

bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return false;  // C0, DEL, C1
    }
    if (c != ' ' && is_unicode_white_space(c)) {
        return false;  // separators other than the plain space
    }
    // Format characters, private use and noncharacters.
    static constexpr struct {
        char32_t first, last;
    } kHidden[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
        {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& range : kHidden) {
        if (c >= range.first && c <= range.last) {
            return false;
        }
    }
    return true;
}

void append_hex_escape(std::string& out, char prefix, uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\%c{%x}", prefix, value);
    out += buffer;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (size_t pos = 0; pos < bytes.size();) {
        size_t length = 0;
        // One bad byte anywhere, including a sequence cut off at the end, makes the whole text
        // invalid; empty text is valid.
        if (decode_at(bytes, pos, length) == kInvalid) {
            return false;
        }
        pos += length;
    }
    return true;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t length = 0;
        const char32_t c = decode_at(text, begin, length);
        // An invalid byte stops trimming, so it and everything after it stay in the result.
        if (c == kInvalid || !is_unicode_white_space(c)) {
            break;
        }
        begin += length;
    }
    size_t end = text.size();
    while (end > begin) {
        const size_t start = previous_start(text, end);
        size_t length = 0;
        const char32_t c = decode_at(text, start, length);
        // The start + length check rejects a code point that decodes but does not end where
        // trimming stands, as can happen after previous_start falls back.
        if (c == kInvalid || start + length != end || !is_unicode_white_space(c)) {
            break;
        }
        end = start;
    }
    // begin never passes end, so text that is all white space gives an empty view.
    return text.substr(begin, end - begin);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = decode_at(text, pos, length);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c == kInvalid) {
                    // Only the first byte of a bad sequence is escaped; since length is 1, the
                    // loop resumes at the next byte.
                    append_hex_escape(out, 'x', static_cast<uint8_t>(text[pos]));
                } else if (!is_printable(c)) {
                    // Hidden or non-printable code points, such as white space other than the
                    // plain space, appear as their number instead of their bytes.
                    append_hex_escape(out, 'u', static_cast<uint32_t>(c));
                } else {
                    // Printable code points are copied as their original bytes.
                    out.append(text.substr(pos, length));
                }
        }
        pos += length;
    }
    out += '"';
    return out;
}

}  // namespace lumivane
