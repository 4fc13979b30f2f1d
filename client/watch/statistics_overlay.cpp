/*
 * Keeps a bounded deque of timestamped events for each kind of report and, on update, trims them
 * to the last second and formats the lines the presenter shows. Reporting methods only append, and
 * update is the one place that discards old events, so between updates the deques may hold more
 * than a second. The lifetime drop count and the last arrival survive trimming, so a still stream
 * shows zero rates but a last frame that keeps ageing.
 */
#include "client/watch/statistics_overlay.h"

#include <algorithm>
#include <cstdio>

namespace lumivane {
namespace {

using std::chrono::duration;
using std::chrono::seconds;

double ms(StatisticsOverlay::Duration d) {
    return duration<double, std::milli>(d).count();
}

// Truncates any text longer than 159 characters, since snprintf stops at the buffer size.
template <class... Args>
std::string format(const char* pattern, Args... args) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// "1.2 ms mean, 2.0 ms p95" over the events' durations; "none" without any.
template <class Events>
std::string mean_and_p95(const Events& events) {
    if (events.empty()) {
        return "none";
    }
    std::vector<double> values;
    values.reserve(events.size());
    double sum = 0;
    for (const auto& e : events) {
        values.push_back(ms(e.value));
        sum += values.back();
    }
    std::sort(values.begin(), values.end());
    // Takes the sorted value at index size × 95 / 100: thirty decodes of which three took 10 ms
    // give index 28, a 10 ms value, and a mean of 84 / 30 = 2.8 ms.
    const double p95 = values[std::min(values.size() - 1, values.size() * 95 / 100)];
    return format("%.1f ms mean, %.1f ms p95", sum / static_cast<double>(values.size()), p95);
}

template <class Events>
uint64_t total(const Events& events) {
    uint64_t sum = 0;
    for (const auto& e : events) {
        sum += e.amount;
    }
    return sum;
}

}  // namespace

void StatisticsOverlay::set_stream(uint32_t width, uint32_t height, uint32_t frame_rate) {
    width_ = width;
    height_ = height;
    frame_rate_ = frame_rate;
}

void StatisticsOverlay::add(std::deque<Event>& events, Event event) {
    // Drops the oldest event once MAX_EVENTS are held, so a flood keeps only the newest 2000
    // however many arrived within the second.
    if (events.size() >= MAX_EVENTS) {
        events.pop_front();
    }
    events.push_back(event);
}

void StatisticsOverlay::forget_before(std::deque<Event>& events, TimePoint since) {
    // Stops at the first recent event, which relies on events being added in time order.
    while (!events.empty() && events.front().at < since) {
        events.pop_front();
    }
}

void StatisticsOverlay::received(TimePoint at, std::size_t bytes) {
    add(received_, {at, {}, bytes});
    last_frame_ = at;
}

void StatisticsOverlay::decoded(TimePoint at, Duration took, bool picture) {
    add(decodes_, {at, took, 1});
    if (picture) {
        add(pictures_, {at, {}, 1});
    }
}

void StatisticsOverlay::presented(TimePoint at, Duration took) {
    add(presents_, {at, took, 1});
}

void StatisticsOverlay::dropped(TimePoint at, uint64_t count) {
    add(drops_, {at, {}, count});
    // Counts over the whole session, unlike drops_, which update trims to the last second.
    dropped_total_ += count;
}

void StatisticsOverlay::held_for_sound(TimePoint at, Duration held) {
    add(holds_, {at, held, 1});
}

void StatisticsOverlay::set_ways(std::string decoding, std::string drawing) {
    ways_.clear();
    if (!decoding.empty()) {
        ways_ = "Decoding " + decoding;
    }
    if (!drawing.empty()) {
        ways_ += (ways_.empty() ? "Drawing with " : ", drawing with ") + drawing;
    }
}

bool StatisticsOverlay::update(TimePoint now, const OverlaySound& sound, bool force) {
    // updated_ makes the first call update whatever next_update_ holds.
    if (updated_ && now < next_update_ && !force) {
        return false;
    }
    updated_ = true;
    next_update_ = now + OVERLAY_UPDATE_INTERVAL;
    // Events exactly one second old are kept, since only those strictly before `since` are
    // removed.
    const TimePoint since = now - seconds(1);
    for (auto* events : {&received_, &decodes_, &pictures_, &presents_, &drops_, &holds_}) {
        forget_before(*events, since);
    }
    lines_.clear();
    lines_.push_back(width_ == 0
                         ? std::string("Stream: no format yet")
                         : format("Stream: %u × %u at %u fps", width_, height_, frame_rate_));
    if (!ways_.empty()) {
        lines_.push_back(ways_);
    }
    lines_.push_back(format("Frames/s: %zu received, %zu decoded, %zu presented", received_.size(),
                            pictures_.size(), presents_.size()));
    lines_.push_back(format("Dropped: %llu in the last second, %llu in all",
                            static_cast<unsigned long long>(total(drops_)),
                            static_cast<unsigned long long>(dropped_total_)));
    // Bytes of the last second as megabits: thirty 10 kB frames make 300,000 × 8 / 1e6 = 2.40.
    lines_.push_back(
        format("Bitrate: %.2f Mbit/s", static_cast<double>(total(received_)) * 8 / 1e6));
    lines_.push_back("Decode: " + mean_and_p95(decodes_));
    lines_.push_back("Present: " + mean_and_p95(presents_));
    lines_.push_back(sound.buffer_level_ms
                         ? format("Sound buffer: %d ms", static_cast<int>(*sound.buffer_level_ms))
                         : std::string("Sound buffer: no sound"));
    if (holds_.empty()) {
        lines_.push_back("A/V offset: none (pictures shown as they arrive)");
    } else {
        // The offset shown is the mean hold over the last second's released frames.
        double sum = 0;
        for (const Event& e : holds_) {
            sum += ms(e.value);
        }
        lines_.push_back(format("A/V offset: pictures held %.0f ms for the sound",
                                sum / static_cast<double>(holds_.size())));
    }
    lines_.push_back(last_frame_ ? format("Last frame: %.0f ms ago", ms(now - *last_frame_))
                                 : std::string("Last frame: none yet"));
    return true;
}

}  // namespace lumivane
