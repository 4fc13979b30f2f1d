// The sound half of the Host's media start-up with a real picture thread on Xvfb: the picture
// is up before any sound source opens, and a sound failure stops it again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/audio_in/linux/processes.h"
#include "client/audio_in/linux/pulse_capture.h"
#include "client/capture/linux/test_support/x11_test.h"
#include "client/capture/linux/x11_capture.h"
#include "client/host/host_media.h"
#include "client/host/host_session_driver.h"
#include "client/recorder/sound_starter.h"
#include "tests/support/pulse_daemon.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;

// Gives the picture thread half a second to show that it runs before the sound is tried.
class UnhurriedStarter final : public SoundStarter {
  public:
    explicit UnhurriedStarter(std::shared_ptr<SoundStarter> inner) : inner_(std::move(inner)) {}
    Result<std::unique_ptr<RecordingThread>> start(const SoundChoices& choices, SourceId source,
                                                   int64_t stream_origin,
                                                   AudioPacketSink packets) override {
        std::this_thread::sleep_for(500ms);
        return inner_->start(choices, source, stream_origin, std::move(packets));
    }

  private:
    std::shared_ptr<SoundStarter> inner_;
};

class HostMediaSound : public test::X11Test {
  protected:
    MediaStartRequest request(SoundChoices sound, std::shared_ptr<SoundStarter> starter) {
        window_ = desktop().open_window(test::window_at(20, 20, 320, 240));
        const uint32_t window = window_;
        MediaStartRequest r;
        r.source = {SourceKind::Window, window};
        r.picture = SOFTWARE_PICTURE;
        r.sound = sound;
        r.picture_events = [events = events_](PictureEvent) { ++*events; };
        r.audio_packets = [packets = packets_](AudioPacket) { ++*packets; };
        r.capturer = std::make_shared<X11ScreenCapturer>(display());
        r.start_encoder = start_encoder;
        r.sound_starter = std::move(starter);
        return r;
    }

    static SoundStarterParts parts(CaptureSystemFactory capture) {
        return {std::move(capture), list_processes,
                [](uint64_t) { return std::optional<uint32_t>(); },
                static_cast<uint32_t>(getpid())};
    }

    uint32_t window_ = 0;
    std::shared_ptr<std::atomic<int>> events_ = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> packets_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(HostMediaSound, AMicrophoneThatCannotOpenStopsThePictureThread) {
    // Opening anything on this server fails, as a missing microphone would.
    auto starter = std::make_shared<UnhurriedStarter>(
        make_sound_starter(parts(pulse_capture(list_processes, "unix:/nonexistent/native"))));
    MediaStartRequest r = request({AudioMode::None, true, false}, starter);
    // A changing window keeps a running picture thread busy.
    std::atomic<bool> drawing = true;
    std::thread drawer([&] {
        for (uint32_t step = 0; drawing; ++step) {
            desktop().draw_pattern(window_, step);
            desktop().sync();
            std::this_thread::sleep_for(30ms);
        }
    });
    auto started = start_host_media(std::move(r));
    const int seen = events_->load();
    std::this_thread::sleep_for(300ms);
    const int later = events_->load();
    drawing = false;
    drawer.join();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().audio);
    EXPECT_EQ(started.error().text, "Connection refused");
    EXPECT_GT(seen, 5);      // the picture thread ran before the sound was tried
    EXPECT_EQ(later, seen);  // and was stopped: nothing more came from it
}

TEST_F(HostMediaSound, TheDescriptionHasSoundOnlyWhenARecordingThreadRuns) {
    std::string why_not;
    if (!test::shared_pulse_daemon(&why_not)) {
        GTEST_SKIP() << "no PulseAudio daemon: " << why_not;
    }
    auto starter = make_sound_starter(parts(pulse_capture(list_processes)));

    // "This app only" finds no owner for the window here: nothing to capture, no sound.
    auto no_sound = start_host_media(request({AudioMode::ThisAppOnly, false, false}, starter));
    ASSERT_TRUE(no_sound) << no_sound.error().text;
    EXPECT_FALSE(no_sound->recording);
    EXPECT_FALSE(no_sound->description.audio);

    auto with_mic = start_host_media(request({AudioMode::None, true, false}, starter));
    ASSERT_TRUE(with_mic) << with_mic.error().text;
    ASSERT_TRUE(with_mic->recording);
    ASSERT_TRUE(with_mic->description.audio);
    EXPECT_EQ(*with_mic->description.audio, (AudioFormat{AudioCodec::Opus, 48000, 2}));
    std::this_thread::sleep_for(200ms);
    EXPECT_GT(packets_->load(), 10);
}

}  // namespace
}  // namespace lumivane
