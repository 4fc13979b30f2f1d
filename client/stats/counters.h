// The counters of one statistics second for each kind of file, and their row format.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/stats/statistics.h"

namespace lumivane {

// Durations measured during a second; written as "mean,max" in milliseconds with one decimal,
// or as "," when there was no measurement.
struct DurationStats {
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds largest{0};
    std::uint64_t count = 0;

    void add(std::chrono::nanoseconds duration);
    void append_to(std::string& line) const;
};

// Counted by the Host's picture thread.
struct HostCounters {
    static constexpr StatisticsKind KIND = StatisticsKind::host;

    std::uint64_t captured = 0;
    std::uint64_t throttled = 0;
    std::uint64_t replaced = 0;
    std::uint64_t encoded = 0;
    DurationStats encode{};  // submission to output
    std::uint64_t out = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t largest_bytes = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t keyframe_requests = 0;
    std::uint64_t bitrate_bps = 0;  // the last bitrate set; carries over between seconds

    // One access unit handed out.
    void add_output(std::size_t bytes, bool keyframe);
    void append_row(std::string& line) const;
    void next_second();
};

// Counted by the Viewer's video thread.
struct ViewerCounters {
    static constexpr StatisticsKind KIND = StatisticsKind::viewer;

    std::uint64_t received = 0;
    DurationStats gap{};  // between arrivals of consecutive frames
    std::uint64_t bytes_in = 0;
    std::uint64_t keyframes = 0;
    DurationStats decode{};  // one decode call
    std::uint64_t decoded = 0;
    std::uint64_t shown = 0;

    void append_row(std::string& line) const;
    void next_second();
};

}  // namespace lumivane
