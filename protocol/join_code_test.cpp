/*
 * Checks the Join Code alphabet against every byte value, which typed inputs parse_join_code
 * accepts and refuses, and the round trip through display and the wire form.
 */
#include "protocol/join_code.h"

#include <gtest/gtest.h>

#include <set>

namespace lumivane {
namespace {

TEST(JoinCode, AlphabetIsDigitsTwoToNineAndLettersWithoutILO) {
    std::set<char> expected;
    for (char c = '2'; c <= '9'; ++c) {
        expected.insert(c);
    }
    for (char c = 'A'; c <= 'Z'; ++c) {
        if (c != 'I' && c != 'L' && c != 'O') {
            expected.insert(c);
        }
    }
    ASSERT_EQ(expected.size(), 31u);
    // All 256 byte values are tried, including those that are negative as char, so no byte outside
    // the 31 expected characters may pass.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(is_join_code_char(c), expected.count(c) == 1) << "byte " << b;
    }
}

TEST(JoinCode, ParsesWhatUsersType) {
    // Every input must parse to the same code, ABC-DEF. The last one wraps the code in multi-byte
    // sequences and a newline that trimming has to remove for it to pass.
    for (const char* typed :
         {"abc-def", "ABCDEF", "A-B-C-D-E-F", "--ABCDEF--", " \tAbC-dEf\t ", "abc-def-",
          "\xE3\x80\x80"
          "abcdef\xC2\xA0\n"}) {
        const auto code = parse_join_code(typed);
        ASSERT_TRUE(code) << typed;
        EXPECT_EQ(display(*code), "ABC-DEF") << typed;
    }
}

TEST(JoinCode, RefusesTextThatIsNotExactlyOneCode) {
    // Each input is refused for one reason: a space inside, too few or too many characters, a
    // character outside the alphabet such as O, 0, 1, I, L or underscore, or a non-ASCII sequence
    // where a letter belongs, which case folding does not reach.
    for (const char* typed : {"ABC DEF", "ABCDE", "ABCDEFG", "ABC-DEO", "ABC_DEF", "", "   ",
                              "------", "abc-def-g", "ABC-DE1", "ABC-DE0", "ABI-DEF", "ABL-DEF",
                              "\xEF\xBC\xA1"
                              "BCDEF",
                              "ABC-D\xC3\x89"
                              "F"}) {
        EXPECT_FALSE(parse_join_code(typed)) << typed;
    }
}

TEST(JoinCode, WireFormIsTheSixCharacters) {
    const auto code = JoinCode::from_chars("XY2Z9K");
    ASSERT_TRUE(code);
    EXPECT_EQ(display(*code), "XY2-Z9K");
    const auto bytes = to_wire(*code);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "XY2Z9K");
    auto back = from_wire(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *code);

    // The same characters in lower case are valid when typed but refused on the wire.
    const std::array<std::uint8_t, 6> lower{'x', 'y', '2', 'z', '9', 'k'};
    auto refused = from_wire(lower);
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "invalid Join Code");

    EXPECT_FALSE(JoinCode::from_chars("XY2Z9"));
    EXPECT_FALSE(JoinCode::from_chars("XY2Z9KK"));
    // The length is right here, but the NUL in sixth place is outside the alphabet.
    EXPECT_FALSE(JoinCode::from_chars(std::string_view("XY2Z9\0", 6)));
}

}  // namespace
}  // namespace lumivane
