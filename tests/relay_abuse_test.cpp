// What one ordinary client can try against a real relay process: each attack is cut off or
// throttled, the relay's memory stays within its budget, and a normal Host and Viewer in the same
// relay keep streaming without loss throughout.
#include <gtest/gtest.h>

#include "tests/support/relay_attacks.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Small enough that the attacks reach it within the run.
constexpr std::int64_t MEDIA_BUDGET_MB = 64;
// What the relay may hold besides media: the transport's buffers of a few hundred connections.
constexpr std::int64_t OVERHEAD_MB = 96;

class RelayAbuse : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RelayAbuse, AttackerIsStoppedAndTheNormalSessionGoesOn) {
    const test::Attack& attack = test::relay_attacks().at(GetParam());
    auto run = test::run_attack(LUMIVANE_RELAY_PATH, attack, 3s,
                                {
                                    "--media-budget-mb",
                                    std::to_string(MEDIA_BUDGET_MB),
                                });
    ASSERT_TRUE(run) << run.error();
    const std::int64_t growth_mb = (run->relay_rss_peak - run->relay_rss_before) >> 20;
    std::printf("%s: %s; relay RSS %+lld MiB; normal Viewer %llu of %llu items\n",
                std::string(attack.name).c_str(), run->outcome.detail.c_str(),
                static_cast<long long>(growth_mb),
                static_cast<unsigned long long>(run->items_received),
                static_cast<unsigned long long>(run->items_sent));
    EXPECT_TRUE(run->outcome.stopped) << attack.expected << ": " << run->outcome.detail;
    if (attack.cut_off) {
        EXPECT_TRUE(run->outcome.cut_off) << attack.expected << ": " << run->outcome.detail;
    }
    EXPECT_TRUE(run->relay_alive);
    EXPECT_GT(run->items_sent, 60u);
    EXPECT_EQ(run->items_received, run->items_sent) << "the normal Viewer lost items";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers keep freed memory in quarantine, so only a plain build's RSS says anything.
    EXPECT_LT(growth_mb, MEDIA_BUDGET_MB + OVERHEAD_MB);
#endif
}

std::string attack_name(const ::testing::TestParamInfo<std::size_t>& info) {
    std::string name;
    for (char c : test::relay_attacks().at(info.param).name) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Attacks, RelayAbuse,
                         ::testing::Range<std::size_t>(0, test::relay_attacks().size()),
                         attack_name);

}  // namespace
}  // namespace lumivane
