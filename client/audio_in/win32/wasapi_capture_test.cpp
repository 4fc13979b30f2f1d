// The Windows capture layer on real parts: Tool Help's process list, and WASAPI capture. Under
// Wine the microphone is the default source of the PulseAudio server Wine plays into: the Linux
// suite windows_audio_in_test runs the microphone case with a tone on it and says so through
// LUMIVANE_TEST_MIC_TONE ("frequency amplitude"); without that the case is skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/win32/hresult.h"
#include "client/audio_in/test_support/tone_level.h"
#include "client/audio_in/win32/processes.h"
#include "client/audio_in/win32/wasapi_capture.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

const ProcessRecord* find(const std::vector<ProcessRecord>& records, uint32_t process_id) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const ProcessRecord& r) {
        return r.process_id == process_id;
    });
    return found == records.end() ? nullptr : &*found;
}

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(ProcessListTest, HoldsThisProcessAndTheChildItStarts) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    // A suspended copy of this program: a child that stays put until the snapshot is taken.
    std::wstring command = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &child))
        << hresult_text(HRESULT_FROM_WIN32(GetLastError()));

    const std::vector<ProcessRecord> records = list_processes();
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    const uint32_t own_id = GetCurrentProcessId();
    const ProcessRecord* own = find(records, own_id);
    const ProcessRecord* started = find(records, child.dwProcessId);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(started, nullptr);
    const std::string file = utf8_from_wide(path);
    EXPECT_EQ(own->name, file.substr(file.find_last_of('\\') + 1));
    EXPECT_EQ(started->name, own->name);
    EXPECT_EQ(started->parent_id, own_id);
    ASSERT_TRUE(own->start_time && started->start_time);
    EXPECT_GE(*started->start_time, *own->start_time);
    // A FILETIME of this century, not a tick count.
    EXPECT_GT(*own->start_time, 116'444'736'000'000'000ull + 50ull * 365 * 86400 * 10'000'000);

    const std::vector<uint32_t> tree = process_tree(own_id, records);
    EXPECT_NE(std::find(tree.begin(), tree.end(), child.dwProcessId), tree.end());
}

class WasapiCaptureTest : public testing::Test {
  protected:
    void SetUp() override {
        auto made = wasapi_capture()();
        ASSERT_TRUE(made) << made.error();
        system_ = std::move(*made);
    }

    std::unique_ptr<CaptureSystem> system_;
};

TEST_F(WasapiCaptureTest, SilentOpensNothing) {
    auto source = system_->open({SILENT, 0});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(*source, nullptr);
}

// Wine 8 has no process loopback: it looks "VAD\Process_Loopback" up as an audio device, finds
// none and completes the activation with ERROR_FILE_NOT_FOUND. The open must fail with the
// system's message for it, at once, and nothing may crash. On Windows the same opens succeed and
// the source reads without failing.
TEST_F(WasapiCaptureTest, ProcessLoopbackOpensOrFailsWithTheSystemsMessage) {
    const AudioSourceSpec specs[] = {{INCLUDE_TREE, static_cast<uint32_t>(GetCurrentProcessId())},
                                     {EXCLUDE_TREE, static_cast<uint32_t>(GetCurrentProcessId())}};
    system_->start_timeline({now_100ns(), 0});
    for (const AudioSourceSpec& spec : specs) {
        SCOPED_TRACE(spec.kind == INCLUDE_TREE ? "include tree" : "exclude tree");
        const auto before = std::chrono::steady_clock::now();
        auto source = system_->open(spec);
        // Within the activation's 5 s limit, whatever the outcome.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6));
        if (under_wine()) {
            ASSERT_FALSE(source);
            EXPECT_EQ(source.error(), hresult_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
            continue;
        }
        ASSERT_TRUE(source) << source.error();
        system_->wait(std::chrono::milliseconds(50));
        EXPECT_FALSE((*source)->failed());
    }
}

TEST_F(WasapiCaptureTest, MicrophoneHearsTheToneAtItsLevel) {
    const char* tone = std::getenv("LUMIVANE_TEST_MIC_TONE");
    if (tone == nullptr) {
        GTEST_SKIP() << "no tone on the microphone (windows_audio_in_test plays one)";
    }
    double frequency = 0, amplitude = 0;
    std::istringstream(tone) >> frequency >> amplitude;
    ASSERT_GT(frequency, 0);

    const TimelineStart start{now_100ns(), 0};
    system_->start_timeline(start);
    auto source = system_->open({MICROPHONE, 0});
    ASSERT_TRUE(source) << source.error();
    ASSERT_NE(*source, nullptr);

    // Mixes 100 ms behind the clock, as the recorder does, for two seconds.
    constexpr int64_t BEHIND = 4800, WANTED = 2 * 48000;
    std::vector<float> recorded;
    int64_t mixed = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mixed < WANTED && std::chrono::steady_clock::now() < give_up) {
        system_->wait(std::chrono::milliseconds(20));
        ASSERT_FALSE((*source)->failed());
        const int64_t until = std::min(start.position(now_100ns()) - BEHIND, WANTED);
        if (until > mixed) {
            std::vector<float> mix(static_cast<size_t>(until - mixed) * 2, 0.0f);
            (*source)->mix_into(mixed, mix);
            recorded.insert(recorded.end(), mix.begin(), mix.end());
            mixed = until;
        }
    }
    ASSERT_EQ(mixed, WANTED);
    // The first half second holds the stream's start-up.
    const std::vector<float> left = test::left_channel(std::span(recorded).subspan(48000));
    const double level = test::steady_tone_level(left, frequency);
    std::printf("microphone under test: tone at %.3f (played at %.3f)\n", level, amplitude);
    EXPECT_NEAR(level, amplitude, amplitude * 0.15);
}

}  // namespace
}  // namespace lumivane
