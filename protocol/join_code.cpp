/*
 * Validates, parses, formats and serialises Join Codes. from_chars is the only way to build a
 * JoinCode, and it admits exactly six alphabet characters. parse_join_code first normalises typed
 * text by trimming Unicode white space, dropping hyphens and upper-casing ASCII letters, then
 * passes the result to from_chars. from_wire reads six received bytes as characters and passes
 * them to from_chars unchanged. display and to_wire only read chars().
 */
#include "protocol/join_code.h"

#include "protocol/text.h"

namespace lumivane {

bool is_join_code_char(char c) {
    return JOIN_CODE_ALPHABET.find(c) != std::string_view::npos;
}

std::optional<JoinCode> JoinCode::from_chars(std::string_view chars) {
    if (chars.size() != JOIN_CODE_LENGTH) {
        return std::nullopt;
    }
    std::array<char, JOIN_CODE_LENGTH> code{};
    for (std::size_t i = 0; i < JOIN_CODE_LENGTH; ++i) {
        if (!is_join_code_char(chars[i])) {
            return std::nullopt;
        }
        code[i] = chars[i];
    }
    return JoinCode(code);
}

std::optional<JoinCode> parse_join_code(std::string_view typed) {
    std::string chars;
    for (char c : trim_white_space(typed)) {
        if (c == '-') {
            continue;
        }
        if (chars.size() == JOIN_CODE_LENGTH) {
            return std::nullopt;  // a seventh character
        }
        // Only ASCII letters are folded; a byte of a non-ASCII sequence stays as it is and fails
        // the alphabet check below.
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        if (!is_join_code_char(c)) {
            return std::nullopt;
        }
        chars.push_back(c);
    }
    return JoinCode::from_chars(chars);
}

std::string display(const JoinCode& code) {
    const std::string_view chars = code.chars();
    std::string text;
    text.reserve(JOIN_CODE_LENGTH + 1);
    // chars is always six long, so it splits three and three: XY2Z9K becomes XY2-Z9K.
    text.append(chars.substr(0, 3));
    text.push_back('-');
    text.append(chars.substr(3));
    return text;
}

std::array<std::uint8_t, JOIN_CODE_LENGTH> to_wire(const JoinCode& code) {
    std::array<std::uint8_t, JOIN_CODE_LENGTH> bytes{};
    for (std::size_t i = 0; i < JOIN_CODE_LENGTH; ++i) {
        bytes[i] = static_cast<std::uint8_t>(code.chars()[i]);
    }
    return bytes;
}

Result<JoinCode, DecodeError> from_wire(std::span<const std::uint8_t, JOIN_CODE_LENGTH> bytes) {
    // There is no case folding here, unlike parse_join_code, so lower-case bytes from the wire are
    // refused with InvalidJoinCode.
    std::string_view chars(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto code = JoinCode::from_chars(chars)) {
        return *code;
    }
    return fail(DecodeError::InvalidJoinCode);
}

}  // namespace lumivane
