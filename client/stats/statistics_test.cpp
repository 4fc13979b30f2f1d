/*
 * Tests the statistics files, each test in its own temporary folder. They cover the environment
 * switch, the file name and header, missing folders, taken names, failed writes and the rows
 * written as record_update crosses seconds. The rows use steady_clock instants built from a fixed
 * START, so they depend only on the given offsets, not on how long the test runs. Only the file
 * name reads the wall clock, and it is checked against readings taken before and after opening.
 */
#include "client/stats/statistics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/os_file.h"
#include "base/test_support/environment.h"
#include "client/stats/counters.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// A fixed instant 50 s after the steady clock's epoch, so START - 1s is still a valid instant.
const Instant START = Instant(50s);

class StatisticsFiles : public ::testing::Test {
  protected:
    void SetUp() override { folder_ = test::make_temporary_folder("lumivane-stats-"); }
    void TearDown() override { fs::remove_all(folder_); }

    // The one file in the folder, by name and content.
    std::pair<std::string, std::string> only_file() const {
        // Every entry is collected, so a stray extra file fails the count.
        std::vector<fs::path> files{fs::directory_iterator(folder_), fs::directory_iterator()};
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1) {
            return {};
        }
        std::ifstream in(files[0]);
        std::stringstream text;
        text << in.rdbuf();
        return {files[0].filename().string(), text.str()};
    }

    fs::path folder_;
};

TEST(StatisticsSwitch, AnyValueOfTheVariableIsTheFolder) {
    test::unset_environment("LUMIVANE_STATS");
    EXPECT_EQ(statistics_folder_from_environment(), std::nullopt);
    // The empty value and one with spaces come back unchanged; nothing is trimmed.
    for (const char* value : {"", " /tmp/x ", "relative"}) {
        if (!test::set_environment("LUMIVANE_STATS", value)) {
            continue;  // a value this system's environment cannot hold
        }
        EXPECT_EQ(statistics_folder_from_environment(), std::string(value));
    }
    test::unset_environment("LUMIVANE_STATS");
}

TEST_F(StatisticsFiles, NamesTheFileByKindTimeAndProcessAndWritesTheHeader) {
    const struct {
        StatisticsKind kind;
        const char* prefix;
        const char* header;
    } cases[] = {
        {StatisticsKind::host, "host-",
         "second,captured,throttled,replaced,encoded,encode_ms_mean,encode_ms_max,out,kbps_out,"
         "largest_kb,keyframes,keyframe_requests,bitrate_kbps\n"},
        {StatisticsKind::viewer, "viewer-",
         "second,received,gap_ms_mean,gap_ms_max,kbps_in,keyframes,decode_ms_mean,decode_ms_max,"
         "decoded,shown\n"},
    };
    for (const auto& c : cases) {
        const auto before = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // The writer is dropped within the statement, so the file is closed and holds only the
        // header when it is read.
        EXPECT_TRUE(open_statistics(c.kind, folder_.string()));
        const auto after = std::chrono::floor<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());

        const auto [name, text] = only_file();
        EXPECT_EQ(text, c.header);
        long long seconds = 0;
        long long pid = 0;
        char rest[8] = {};
        // %7s leaves room for the terminator in rest[8]; a correct name leaves ".csv" there.
        const std::string format = std::string(c.prefix) + "%lld-%lld%7s";
        ASSERT_EQ(std::sscanf(name.c_str(), format.c_str(), &seconds, &pid, rest), 3) << name;
        EXPECT_GE(seconds, before.count());
        EXPECT_LE(seconds, after.count());
        EXPECT_EQ(pid, getpid());
        EXPECT_STREQ(rest, ".csv");
        // Removed so that the next case's only_file sees only its own file.
        fs::remove(folder_ / name);
    }
}

TEST_F(StatisticsFiles, AMissingFolderMeansNoStatistics) {
    // Opening in a missing folder fails without creating the folder, so the state keeps no writer.
    const auto state = start_statistics<HostCounters>((folder_ / "absent").string(), START);
    EXPECT_FALSE(state.writer);
    EXPECT_FALSE(fs::exists(folder_ / "absent"));
    EXPECT_FALSE(start_statistics<ViewerCounters>(std::nullopt, START).writer);
}

TEST_F(StatisticsFiles, TheEmptyFolderIsTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    // The working directory is restored before any assertion could return early.
    fs::current_path(folder_);
    auto state = start_statistics<ViewerCounters>(std::string(), START);
    fs::current_path(previous);
    ASSERT_TRUE(state.writer);
    EXPECT_EQ(only_file().first.rfind("viewer-", 0), 0u);
}

TEST_F(StatisticsFiles, ASecondThreadOfTheSameKindInTheSameSecondLeavesTheFirstFileAlone) {
    auto first = start_statistics<HostCounters>(folder_.string(), START);
    auto second = start_statistics<HostCounters>(folder_.string(), START);
    // Both come from one second, unless the clock turned over between the two calls.
    if (std::distance(fs::directory_iterator(folder_), fs::directory_iterator()) == 1) {
        EXPECT_TRUE(first.writer);
        EXPECT_FALSE(second.writer);
    }
}

TEST_F(StatisticsFiles, ARunOfThreeAndAHalfSecondsWritesSecondsZeroToThree) {
    // 6,000,999 bps prints as 6000 because the bitrate column is in whole kilobits, rounded down.
    auto state = start_statistics<HostCounters>(folder_.string(), START,
                                                HostCounters{.bitrate_bps = 6'000'999});
    // Events at 0.1 and 0.9 s count in second 0, 1.5 s in 1, 2.2 s in 2 and 3.4 s in 3. Each event
    // past a boundary first writes the rows of the seconds that ended.
    for (const auto at : {100ms, 900ms, 1500ms, 2200ms, 3400ms}) {
        record_update(state, START + at, [](HostCounters& c) {
            ++c.captured;
            ++c.encoded;
            c.encode.add(4ms);
            // 2600 bytes: one output gives 20 kbps (20,800 bits), two give 41 (41,600), and
            // largest_kb is 2.
            c.add_output(2600, false);
        });
    }
    // At 3.5 s nothing is caught up; this throttle joins second 3, whose row only close_statistics
    // writes.
    record_update(state, START + 3500ms, [](HostCounters& c) { ++c.throttled; });
    close_statistics(state);
    EXPECT_FALSE(state.writer);
    EXPECT_EQ(only_file().second.substr(only_file().second.find('\n') + 1),
              "0,2,0,0,2,4.0,4.0,2,41,2,0,0,6000\n"
              "1,1,0,0,1,4.0,4.0,1,20,2,0,0,6000\n"
              "2,1,0,0,1,4.0,4.0,1,20,2,0,0,6000\n"
              "3,1,1,0,1,4.0,4.0,1,20,2,0,0,6000\n");
}

TEST_F(StatisticsFiles, ALaterEventWritesTheQuietSecondsAtOnceAndTheBitrateCarriesOver) {
    auto state = start_statistics<HostCounters>(folder_.string(), START,
                                                HostCounters{.bitrate_bps = 8'000'000});
    // The first event at 6.5 s writes rows 0 to 5 as empty seconds, then the request counts in
    // second 6.
    record_update(state, START + 6500ms, [](HostCounters& c) { ++c.keyframe_requests; });
    // 1,234,567 bytes are 9,876,536 bits, giving 9876 kbps and largest_kb 1234, both divided by
    // 1000 and rounded down.
    record_update(state, START + 10200ms, [](HostCounters& c) { c.add_output(1'234'567, true); });
    record_update(state, START + 15200ms, [](HostCounters& c) { ++c.captured; });

    const std::string text = only_file().second;
    // A second without durations leaves two empty fields; the 8,000,000 bps bitrate prints as 8000
    // in every row.
    EXPECT_NE(text.find("\n6,0,0,0,0,,,0,0,0,0,1,8000\n"
                        "7,0,0,0,0,,,0,0,0,0,0,8000\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n10,0,0,0,0,,,1,9876,1234,1,0,8000\n"
                        "11,0,0,0,0,,,0,0,0,0,0,8000\n"
                        "12,0,0,0,0,,,0,0,0,0,0,8000\n"
                        "13,0,0,0,0,,,0,0,0,0,0,8000\n"
                        "14,0,0,0,0,,,0,0,0,0,0,8000\n"),
              std::string::npos);
    EXPECT_EQ(text.find("\n15,"), std::string::npos);  // the current second waits for its end
    // state.second is the second being counted, which is 15 for an event at 15.2 s.
    EXPECT_EQ(state.second, 15u);
    EXPECT_EQ(state.counters.captured, 1u);
}

TEST_F(StatisticsFiles, ViewerRowsRoundDurationsToOneDecimal) {
    auto state = start_statistics<ViewerCounters>(folder_.string(), START);
    // An event before the start counts in second 0.
    record_update(state, START - 1s, [](ViewerCounters& c) {
        c.received = 3;
        c.gap.add(std::chrono::microseconds(1000));
        c.gap.add(std::chrono::microseconds(2000));
        c.gap.add(std::chrono::microseconds(9960));  // mean 4.32, max 9.96
        c.bytes_in = 250'124;
        c.keyframes = 1;
        c.decode.add(std::chrono::microseconds(50));  // a half tenth rounds up
        c.decoded = 2;
        c.shown = 1;
    });
    close_statistics(state);
    const std::string text = only_file().second;
    // 250,124 bytes in one second are 2,000,992 bits, which print as 2000 kbps.
    EXPECT_EQ(text.substr(text.find('\n') + 1), "0,3,4.3,10.0,2000,1,0.1,0.1,2,1\n");
}

TEST_F(StatisticsFiles, AWriteFailureStopsTheStatisticsSilently) {
    // A descriptor open for reading refuses every write.
    std::ofstream(folder_ / "read-only").put('x');
    const int fd = open_for_reading(folder_ / "read-only");
    ASSERT_GE(fd, 0);
    // Built directly rather than through open_statistics, so no header is written and the first
    // failure is row 0.
    StatisticsState<ViewerCounters> state{StatisticsWriter(fd), START};
    // Still in second 0, so no row is due and the writer survives.
    record_update(state, START + 200ms, [](ViewerCounters& c) { ++c.received; });
    EXPECT_TRUE(state.writer);
    // At 3 s the row of second 0 fails: the writer is dropped, catching up stops and the update is
    // not applied.
    record_update(state, START + 3s, [](ViewerCounters& c) { ++c.received; });
    EXPECT_FALSE(state.writer);
    EXPECT_EQ(state.second, 1u);  // the failed row ended the catching up
    // Without a writer, record_update and close_statistics return at once, so nothing moves on.
    record_update(state, START + 9s, [](ViewerCounters& c) { ++c.received; });
    close_statistics(state);
    EXPECT_EQ(state.second, 1u);
}

}  // namespace
}  // namespace lumivane
