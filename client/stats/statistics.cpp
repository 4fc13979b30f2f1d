/*
 * Implements the file side of the per-second statistics. open_statistics names and creates one CSV
 * file per counting thread and writes the header. StatisticsWriter owns that descriptor and writes
 * whole strings to it. The statistics_detail helpers give the header's templates the current
 * second, the start of each row and a write that drops the writer after its first failure.
 */
#include "client/stats/statistics.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/os_file.h"

namespace lumivane {

namespace {

std::string_view kind_name(StatisticsKind kind) {
    return kind == StatisticsKind::host ? "host" : "viewer";
}

// The columns must match what each counters type appends to a row, in the same order.
std::string_view header(StatisticsKind kind) {
    return kind == StatisticsKind::host
               ? "second,captured,throttled,replaced,encoded,encode_ms_mean,encode_ms_max,out,"
                 "kbps_out,largest_kb,keyframes,keyframe_requests,bitrate_kbps\n"
               : "second,received,gap_ms_mean,gap_ms_max,kbps_in,keyframes,decode_ms_mean,"
                 "decode_ms_max,decoded,shown\n";
}

}  // namespace

std::optional<std::string> statistics_folder_from_environment() {
    const char* value = std::getenv("LUMIVANE_STATS");
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Any descriptor still held here is closed before the other's is taken. The other is left at -1,
// so its destructor closes nothing; self-assignment changes nothing.
StatisticsWriter& StatisticsWriter::operator=(StatisticsWriter&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StatisticsWriter::~StatisticsWriter() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// This loops because write may take only part of the text. An interrupted call (EINTR) is retried;
// any other error returns false with the rest unwritten.
bool StatisticsWriter::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<StatisticsWriter> open_statistics(StatisticsKind kind, const std::string& folder) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Clamped at 0 so that a clock set before 1970 still gives a name without a minus sign.
    const auto unix_seconds =
        std::max<std::int64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count(), 0);
    std::string name(kind_name(kind));
    name += '-';
    name += std::to_string(unix_seconds);
    name += '-';
    name += std::to_string(::getpid());
    name += ".csv";
    // An empty folder joins to the bare name: the current directory.
    const std::filesystem::path path = std::filesystem::path(folder) / name;

    const int fd = create_new_file(path);
    if (fd < 0) {
        return std::nullopt;
    }
    StatisticsWriter writer(fd);
    // If the header fails, the writer is destroyed here, which closes the descriptor. The partly
    // written file stays on disk.
    if (!writer.write(header(kind))) {
        return std::nullopt;
    }
    return writer;
}

namespace statistics_detail {

std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point start,
                              std::chrono::steady_clock::time_point now) {
    // An instant before start (the tests use START - 1s) counts as second 0 rather than becoming a
    // negative count cast to unsigned.
    if (now <= start) {
        return 0;
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

void begin_row(std::string& line, std::uint64_t second) {
    // 24 bytes hold all 20 digits of the largest 64-bit value. assign replaces the previous row in
    // the reused line.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, second).ptr;
    line.assign(digits, end);
    line += ',';
}

void write_line(std::optional<StatisticsWriter>& writer, const std::string& line) {
    // Resetting the optional closes the file. record_update rechecks the writer and stops catching
    // up.
    if (writer && !writer->write(line)) {
        writer.reset();
    }
}

}  // namespace statistics_detail

}  // namespace lumivane
