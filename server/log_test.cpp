/*
 * Checks the log line formats and `outside_text` against exact expected strings. The tests cover
 * Text quoting and escaping, JSON numbers and string escapes, and how client strings have their
 * bytes escaped and are cut to length.
 */
#include "server/log.h"

#include <gtest/gtest.h>

namespace lumivane::relay {
namespace {

TEST(LogLine, TextIsKeyValuePairsQuotedOnlyWhenNeeded) {
    const std::string line = format_log_line(LogFormat::Text, "2026-01-02T03:04:05.006Z",
                                             LogLevel::Info, "session_started",
                                             {{"session", "9f3c00aa"},
                                              {"viewers", 0},
                                              {"why", "two words"},
                                              {"odd", "a\"b\\c=d"},
                                              {"empty", ""},
                                              {"lines", "a\nb"}});
    // A value is bare when it needs no quoting, as with the session and the integer 0. The space
    // in "two words" forces quotes. Inside quotes, a quote and a backslash are each preceded by a
    // backslash, an empty value becomes "", and the newline becomes \x0a.
    EXPECT_EQ(line,
              "ts=2026-01-02T03:04:05.006Z level=info event=session_started session=9f3c00aa "
              "viewers=0 why=\"two words\" odd=\"a\\\"b\\\\c=d\" empty=\"\" lines=\"a\\x0ab\"");
}

TEST(LogLine, JsonKeepsNumbersAndEscapesStrings) {
    const std::string line =
        format_log_line(LogFormat::Json, "T", LogLevel::Warning, "refusals",
                        {{"joins_no_such_session", std::uint64_t{12}}, {"text", "q\"\\\x01\xff"}});
    EXPECT_EQ(line,
              "{\"ts\":\"T\",\"level\":\"warning\",\"event\":\"refusals\","
              "\"joins_no_such_session\":12,\"text\":\"q\\\"\\\\\\u0001\\u00ff\"}");
}

TEST(OutsideText, IsPrintableAsciiAndCut) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    };
    // The cut case keeps 8 of the 100 bytes and appends "...", giving 11 bytes, so the limit
    // counts the kept text and not the marker. Empty input stays empty and gets no marker.
    const Case cases[] = {
        {"2026.10.26-5", 64, "2026.10.26-5"},
        {"a\nb\x1b[31m", 64, "a\\x0ab\\x1b[31m"},
        {"\xc3\xa9t\xc3\xa9", 64, "\\xc3\\xa9t\\xc3\\xa9"},
        {std::string(100, 'x'), 8, "xxxxxxxx..."},
        {"", 8, ""},
    };
    for (const auto& c : cases) {
        // Streaming the input into the failure message shows which case failed.
        EXPECT_EQ(outside_text(c.in, c.max), c.out) << c.in;
    }
}

}  // namespace
}  // namespace lumivane::relay
