/*
 * Checks that render_metrics writes a Prometheus text page whose series, parsed back by a test
 * helper, carry the values set on RelayMetrics and SessionGauges and the resident size passed in.
 * It also checks that DelayHistogram keeps cumulative bucket counts alongside a total count and
 * sum, and that resident_bytes reports this process's memory. The parsed page is indexed by the
 * full series text, labels included, so each expectation spells out the exact label and its
 * quoting.
 */
#include "server/metrics.h"

#include <gtest/gtest.h>

#include "tests/support/prometheus_text.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, PageParsesWithEverySeriesAndItsLabels) {
    RelayMetrics metrics;
    metrics.connections_open = 3;
    metrics.items_in = 10;
    metrics.joins.add(JoinResult::Joined);
    metrics.joins.add(JoinResult::Throttled);
    metrics.refused.add(ConnectionRefusal::Outdated);
    metrics.resumes.add(ResumeResult::SessionEnded);
    SessionGauges gauges;
    gauges.sessions = 2;
    gauges.viewers = 5;
    gauges.sessions_in_grace = 1;
    const auto page = test::parse_prometheus_text(render_metrics(metrics, gauges, 4096));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["lumivane_relay_connections"], 3);
    EXPECT_EQ((*page)["lumivane_relay_sessions"], 2);
    EXPECT_EQ((*page)["lumivane_relay_viewers"], 5);
    EXPECT_EQ((*page)["lumivane_relay_sessions_in_grace"], 1);
    EXPECT_EQ((*page)["lumivane_relay_resident_bytes"], 4096);
    EXPECT_EQ((*page)["lumivane_relay_items_in_total"], 10);
    EXPECT_EQ((*page)["lumivane_relay_joins_total{result=\"joined\"}"], 1);
    // No NoSuchSession join was added, so this labelled series is expected to read 0 next to the
    // two results that were added.
    EXPECT_EQ((*page)["lumivane_relay_joins_total{result=\"no_such_session\"}"], 0);
    EXPECT_EQ((*page)["lumivane_relay_joins_total{result=\"throttled\"}"], 1);
    EXPECT_EQ((*page)["lumivane_relay_resumes_total{result=\"session_ended\"}"], 1);
    EXPECT_EQ((*page)["lumivane_relay_connections_refused_total{reason=\"outdated\"}"], 1);
    EXPECT_EQ(page->types.at("lumivane_relay_forwarding_delay_seconds"), "histogram");
    EXPECT_EQ(page->types.at("lumivane_relay_items_out_total"), "counter");
}

TEST(Metrics, HistogramBucketsAreCumulative) {
    DelayHistogram histogram;
    for (std::chrono::nanoseconds delay :
         std::initializer_list<std::chrono::nanoseconds>{200us, 700us, 3ms, 3ms, 10s}) {
        histogram.observe(delay);
    }
    // Tracing the five delays: 200 µs is the only one within 0.5 ms, so the first bucket is 1.
    // Adding 700 µs makes 2 within 1 ms. The two 3 ms delays make 4 within 5 ms. The 10 s delay is
    // past the last finite bucket, so the count is 5 while the last cumulative value stays 4.
    const auto s = histogram.snapshot();
    EXPECT_EQ(s.cumulative[0], 1u);      // <= 0.5 ms
    EXPECT_EQ(s.cumulative[1], 2u);      // <= 1 ms
    EXPECT_EQ(s.cumulative[3], 4u);      // <= 5 ms
    EXPECT_EQ(s.cumulative.back(), 4u);  // <= 2.5 s; the 10 s one only in +Inf
    EXPECT_EQ(s.count, 5u);
    // The sum is 0.0002 + 0.0007 + 0.003 + 0.003 + 10 = 10.0069 seconds.
    EXPECT_NEAR(s.sum_seconds, 10.0069, 1e-9);

    RelayMetrics metrics;
    metrics.forwarding_delay.observe(3ms);
    // Empty gauges and a resident size of 0 are enough here. A single 3 ms delay first counts in
    // the 0.005 bucket, so the buckets below it read 0, and that bucket and +Inf read 1.
    const auto page = test::parse_prometheus_text(render_metrics(metrics, {}, 0));
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ((*page)["lumivane_relay_forwarding_delay_seconds_bucket{le=\"0.0005\"}"], 0);
    EXPECT_EQ((*page)["lumivane_relay_forwarding_delay_seconds_bucket{le=\"0.0025\"}"], 0);
    EXPECT_EQ((*page)["lumivane_relay_forwarding_delay_seconds_bucket{le=\"0.005\"}"], 1);
    EXPECT_EQ((*page)["lumivane_relay_forwarding_delay_seconds_bucket{le=\"+Inf\"}"], 1);
    EXPECT_EQ((*page)["lumivane_relay_forwarding_delay_seconds_count"], 1);
}

TEST(Metrics, ResidentSizeOfThisProcess) {
    // 1u << 20 is 1 MiB; a running test process is expected to be resident above that.
    EXPECT_GT(resident_bytes(), 1u << 20);
}

}  // namespace
}  // namespace lumivane::relay
