// Per-second statistics files, written by a counting thread when LUMIVANE_STATS names a folder:
// one CSV row per second since the thread's start, written when a later event (or the thread's
// end) shows that the second is over. Every failure is silent and only stops the statistics.
// A file and its state belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumivane {

enum class StatisticsKind { host, viewer };

// The value of LUMIVANE_STATS, used unchanged as a folder (the empty value means the current
// directory); none when the variable is unset.
std::optional<std::string> statistics_folder_from_environment();

// An open statistics file. Each write goes straight to the file.
class StatisticsWriter {
  public:
    // Takes ownership of an open file descriptor.
    explicit StatisticsWriter(int fd) : fd_(fd) {}
    StatisticsWriter(StatisticsWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    StatisticsWriter& operator=(StatisticsWriter&& other) noexcept;
    ~StatisticsWriter();

    // False when the text could not be written completely.
    bool write(std::string_view text);

  private:
    int fd_;
};

// Creates "{kind}-{unix seconds}-{pid}.csv" in `folder` and writes the header line. None when the
// file cannot be created (also when a file of that name exists already: another thread of the
// same kind started in the same second keeps its file) or the header cannot be written.
std::optional<StatisticsWriter> open_statistics(StatisticsKind kind, const std::string& folder);

// What a counting thread keeps. `Counters` is HostCounters or ViewerCounters (counters.h).
template <class Counters>
struct StatisticsState {
    std::optional<StatisticsWriter> writer;  // none: no statistics are kept
    std::chrono::steady_clock::time_point start;
    std::uint64_t second = 0;
    Counters counters{};
    std::string line{};  // reused for each row
};

// `start` is taken when the thread starts, before the file is opened. Without a folder, or when
// the file cannot be made, the state keeps nothing.
template <class Counters>
StatisticsState<Counters> start_statistics(const std::optional<std::string>& folder,
                                           std::chrono::steady_clock::time_point start,
                                           Counters initial = {}) {
    StatisticsState<Counters> state{std::nullopt, start, 0, std::move(initial)};
    if (folder) {
        state.writer = open_statistics(Counters::KIND, *folder);
    }
    return state;
}

namespace statistics_detail {
// Whole seconds from start to now, 0 when now is not later.
std::uint64_t elapsed_seconds(std::chrono::steady_clock::time_point start,
                              std::chrono::steady_clock::time_point now);
void begin_row(std::string& line, std::uint64_t second);
// Writes the line; a failure drops the writer for good.
void write_line(std::optional<StatisticsWriter>& writer, const std::string& line);
}  // namespace statistics_detail

// Writes the current second's row.
template <class Counters>
void write_row(StatisticsState<Counters>& state) {
    if (!state.writer) {
        return;
    }
    statistics_detail::begin_row(state.line, state.second);
    state.counters.append_row(state.line);
    state.line += '\n';
    statistics_detail::write_line(state.writer, state.line);
}

// Writes the rows of the seconds that ended before `now` (empty seconds get rows of zeros), then
// applies `update(Counters&)` to the current second.
template <class Counters, class Update>
void record_update(StatisticsState<Counters>& state, std::chrono::steady_clock::time_point now,
                   Update&& update) {
    if (!state.writer) {
        return;
    }
    const std::uint64_t elapsed = statistics_detail::elapsed_seconds(state.start, now);
    while (state.writer && state.second < elapsed) {
        write_row(state);
        state.counters.next_second();
        ++state.second;
    }
    if (state.writer) {
        update(state.counters);
    }
}

// At the thread's end: the row of the current second (without catching up), then the file closes.
template <class Counters>
void close_statistics(StatisticsState<Counters>& state) {
    write_row(state);
    state.writer.reset();
}

}  // namespace lumivane
