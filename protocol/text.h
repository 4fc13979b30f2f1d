// Text helpers shared by every parser of outside text: UTF-8 checks, Unicode white space and the
// quoted form used when a message repeats what the user wrote.
#pragma once

#include <string>
#include <string_view>

namespace lumivane {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space set: tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);

// Removes Unicode white space at both ends. Bytes that are not valid UTF-8 are never removed.
std::string_view trim_white_space(std::string_view text);

// The text between double quotes; backslash before `"` and `\`; tab, CR, LF and NUL as \t \r \n \0;
// other control and non-printing characters as \u{hex}. Invalid UTF-8 bytes come out as \x{hex}.
std::string quoted(std::string_view text);

}  // namespace lumivane
