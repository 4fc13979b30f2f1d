// The Join Code that names a Session: six characters of a 31-character alphabet, shown as ABC-DEF.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/bytes.h"

namespace lumivane {

// The digits 2-9 and the upper-case letters without I, L and O, so that no two characters are
// easily confused when a code is read aloud or typed.
inline constexpr std::string_view JOIN_CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t JOIN_CODE_LENGTH = 6;

bool is_join_code_char(char c);

// Always six characters of the alphabet; there is no empty or partial code.
class JoinCode {
  public:
    // The code made of these six characters (the relay draws them from the alphabet), or nothing
    // when any character is outside the alphabet.
    static std::optional<JoinCode> from_chars(std::string_view chars);

    // The six characters, without separator.
    std::string_view chars() const { return {chars_.data(), chars_.size()}; }

    friend bool operator==(const JoinCode&, const JoinCode&) = default;
    friend auto operator<=>(const JoinCode&, const JoinCode&) = default;

  private:
    explicit JoinCode(const std::array<char, JOIN_CODE_LENGTH>& chars) : chars_(chars) {}

    std::array<char, JOIN_CODE_LENGTH> chars_;
};

// The code in what a user typed: white space around it and hyphens anywhere are ignored, letters
// may be lower case. Nothing when the text is not exactly one code.
std::optional<JoinCode> parse_join_code(std::string_view typed);

// "ABC-DEF".
std::string display(const JoinCode& code);

// The six bytes on the wire.
std::array<std::uint8_t, JOIN_CODE_LENGTH> to_wire(const JoinCode& code);

// The code in six received bytes, or "invalid Join Code".
Result<JoinCode, DecodeError> from_wire(std::span<const std::uint8_t, JOIN_CODE_LENGTH> bytes);

}  // namespace lumivane

template <>
struct std::hash<lumivane::JoinCode> {
    std::size_t operator()(const lumivane::JoinCode& code) const noexcept {
        return std::hash<std::string_view>{}(code.chars());
    }
};
