#include "client/stats/counters.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>

namespace lumivane {

namespace {

void append_number(std::string& line, std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    line.append(digits, end);
}

// Tenths of a millisecond, rounded half up, written as "4.2".
void append_tenths(std::string& line, std::uint64_t tenths) {
    append_number(line, tenths / 10);
    line += '.';
    line += static_cast<char>('0' + tenths % 10);
}

constexpr std::uint64_t NS_PER_TENTH_MS = 100'000;

void append_fields(std::string& line, std::initializer_list<std::uint64_t> values) {
    for (const std::uint64_t value : values) {
        line += ',';
        append_number(line, value);
    }
}

}  // namespace

void DurationStats::add(std::chrono::nanoseconds duration) {
    duration = std::max(duration, std::chrono::nanoseconds(0));
    total += duration;
    largest = std::max(largest, duration);
    ++count;
}

void DurationStats::append_to(std::string& line) const {
    if (count == 0) {
        line += ',';
        return;
    }
    const auto sum = static_cast<unsigned __int128>(total.count());
    const auto divisor = static_cast<unsigned __int128>(count) * NS_PER_TENTH_MS;
    append_tenths(line, static_cast<std::uint64_t>((sum + divisor / 2) / divisor));
    line += ',';
    const auto max_ns = static_cast<std::uint64_t>(largest.count());
    append_tenths(line, (max_ns + NS_PER_TENTH_MS / 2) / NS_PER_TENTH_MS);
}

void HostCounters::add_output(std::size_t bytes, bool keyframe) {
    ++out;
    bytes_out += bytes;
    largest_bytes = std::max<std::uint64_t>(largest_bytes, bytes);
    if (keyframe) {
        ++keyframes;
    }
}

void HostCounters::append_row(std::string& line) const {
    append_number(line, captured);
    append_fields(line, {throttled, replaced, encoded});
    line += ',';
    encode.append_to(line);
    append_fields(line, {out, bytes_out / 125, largest_bytes / 1000, keyframes, keyframe_requests,
                         bitrate_bps / 1000});
}

void HostCounters::next_second() {
    const std::uint64_t bitrate = bitrate_bps;
    *this = HostCounters{};
    bitrate_bps = bitrate;
}

void ViewerCounters::append_row(std::string& line) const {
    append_number(line, received);
    line += ',';
    gap.append_to(line);
    append_fields(line, {bytes_in / 125, keyframes});
    line += ',';
    decode.append_to(line);
    append_fields(line, {decoded, shown});
}

void ViewerCounters::next_second() {
    *this = ViewerCounters{};
}

}  // namespace lumivane
