/*
 * Checks the UTF-8 validator, the white-space trimmer and the quoting helper against fixed inputs,
 * each case comparing one call's result with an expected literal.
 */
#include "protocol/text.h"

#include <gtest/gtest.h>

namespace lumivane {
namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80",
                            "\xE2\x80"}) {
        // On failure the message shows the input through `quoted`, so invalid bytes print as
        // \x{hex} instead of breaking the test output.
        EXPECT_FALSE(is_valid_utf8(bad)) << quoted(bad);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_white_space(" \t\r\n\v\f a b \xC2\xA0\xE3\x80\x80\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trim_white_space("\xC2\x85x\xE2\x80\x8A"), "x");
    // Input made only of white space trims to an empty view, not to a single space.
    EXPECT_EQ(trim_white_space("   "), "");
    // The byte-order mark and zero-width space are not white space.
    EXPECT_EQ(trim_white_space("\xEF\xBB\xBF x"), "\xEF\xBB\xBF x");
    EXPECT_EQ(trim_white_space("x\xE2\x80\x8B"), "x\xE2\x80\x8B");
    // A cut-off sequence at the end stays.
    EXPECT_EQ(trim_white_space(" x\xC2"), "x\xC2");
}

TEST(Quoted, EscapesLikeTheMessagesShowIt) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"port = 5000", R"("port = 5000")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {"\xEF\xBB\xBF# comment", R"("\u{feff}# comment")"},
        {"bell\x07 del\x7F", R"("bell\u{7} del\u{7f}")"},
        {"nbsp\xC2\xA0", R"("nbsp\u{a0}")"},
        {"caf\xC3\xA9 \xE2\x80\xA6", "\"caf\xC3\xA9 \xE2\x80\xA6\""},
        {"bad\xFF", R"("bad\x{ff}")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted(c.in), c.out);
    }
    // The explicit length is needed because the input holds a NUL; built from a plain `const
    // char*`, the view would stop at it.
    EXPECT_EQ(quoted(std::string_view("a\0b", 3)), R"("a\0b")");
}

}  // namespace
}  // namespace lumivane
