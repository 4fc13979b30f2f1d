/*
 * Checks parse_proc_stat against built lines. These include a name holding ") (" and lines that
 * lack the pid, the parentheses, the pid's space, enough fields or a numeric parent. It then
 * checks that a live snapshot from list_processes holds this test process with its parent and a
 * start time.
 */
#include "client/audio_in/linux/processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace lumivane {
namespace {

TEST(ProcStat, ParsesNameParentAndStartTime) {
    // After the name the tail holds field 3 (the state) and fields 4 to 24. Field 22, 987654, is
    // the start time, which is fields[19] in the parser.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21";
    auto normal = parse_proc_stat("42 (Discord)" + tail);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->process_id, 42u);
    EXPECT_EQ(normal->name, "Discord");
    EXPECT_EQ(normal->parent_id, 1u);
    EXPECT_EQ(normal->start_time, 987654u);

    auto tricky = parse_proc_stat("7 (a) b (c)" + tail);  // names may hold ") ("
    ASSERT_TRUE(tricky);
    EXPECT_EQ(tricky->name, "a) b (c");

    const std::vector<std::string> bad_lines = {
        "", "42", "42 Discord" + tail, "x (a)" + tail, "42 (a) S 1", "42 (a) S x" + tail.substr(4)};
    for (const std::string& bad : bad_lines) {
        EXPECT_FALSE(parse_proc_stat(bad)) << bad;
    }
}

TEST(ProcessList, SeesThisProcessWithItsParent) {
    const std::vector<ProcessRecord> processes = list_processes();
    const auto self = std::find_if(processes.begin(), processes.end(), [](const ProcessRecord& p) {
        return p.process_id == static_cast<uint32_t>(getpid());
    });
    ASSERT_NE(self, processes.end());
    EXPECT_EQ(self->parent_id, static_cast<uint32_t>(getppid()));
    EXPECT_EQ(self->name, "processes_test");  // longer than 15 bytes would come from the link
    EXPECT_TRUE(self->start_time);
}

}  // namespace
}  // namespace lumivane
