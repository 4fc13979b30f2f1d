/*
 * Checks is_older against one minimum using newer, equal, older, truncated and malformed versions,
 * then checks parse_version's rejection of an empty part.
 */
#include "server/version.h"

#include <gtest/gtest.h>

namespace lumivane::relay {
namespace {

TEST(Version, ComparesNumberByNumber) {
    const auto minimum = *parse_version("2026.10.26-5");
    const struct {
        const char* version;
        bool older;
    } cases[] = {
        {"2026.10.26-5", false},
        {"2026.10.26-10", false},
        {"2026.11.1-0", false},
        {"2026.10.26-4", true},
        {"2026.9.30-99", true},
        {"2026.10.26", true},
        {"", true},
        {"2026..26-5", true},
        {"v2026.10.26-5", true},
        {"2026.10.26-5x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_older(c.version, minimum), c.older) << c.version;
    }
    // The empty part between '.' and '-' alone makes the whole text unreadable.
    EXPECT_FALSE(parse_version("1.-2"));
}

}  // namespace
}  // namespace lumivane::relay
