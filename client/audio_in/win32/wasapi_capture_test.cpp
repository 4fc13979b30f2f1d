// The Windows capture layer on real parts: Tool Help's process list, and WASAPI capture. Under
// Wine the microphone is the default source of the PulseAudio server Wine plays into: the Linux
// suite windows_audio_in_test runs the microphone case with a tone on it and says so through
// LUMIVANE_TEST_MIC_TONE ("frequency amplitude"); without that the case is skipped. What Wine
// cannot make happen (silent packets, calls failing while sharing) goes through a fake client.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// Returns a pointer into records, valid only while that vector lives.
const ProcessRecord* find(const std::vector<ProcessRecord>& records, uint32_t process_id) {
    const auto found = std::find_if(records.begin(), records.end(), [&](const ProcessRecord& r) {
        return r.process_id == process_id;
    });
    return found == records.end() ? nullptr : &*found;
}

// Wine's ntdll exports wine_get_version; Windows' ntdll does not.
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

    // The snapshot is taken while the suspended child still exists, so it must be listed; the
    // child is ended right after.
    const std::vector<ProcessRecord> records = list_processes();
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    const uint32_t own_id = GetCurrentProcessId();
    const ProcessRecord* own = find(records, own_id);
    // The child's handles are closed, but its id is still looked up in the snapshot taken earlier.
    const ProcessRecord* started = find(records, child.dwProcessId);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(started, nullptr);
    const std::string file = utf8_from_wide(path);
    // Only the file name after the last backslash is compared, since the record holds no
    // directory.
    EXPECT_EQ(own->name, file.substr(file.find_last_of('\\') + 1));
    EXPECT_EQ(started->name, own->name);
    EXPECT_EQ(started->parent_id, own_id);
    // Both processes belong to this user, so both start times must be present.
    ASSERT_TRUE(own->start_time && started->start_time);
    EXPECT_GE(*started->start_time, *own->start_time);
    // A FILETIME (after 2020), not a tick count since boot.
    EXPECT_GT(*own->start_time, 116'444'736'000'000'000ull + 50ull * 365 * 86400 * 10'000'000);

    // The child has to appear in the tree rooted at this process.
    const std::vector<uint32_t> tree = process_tree(own_id, records);
    EXPECT_NE(std::find(tree.begin(), tree.end(), child.dwProcessId), tree.end());
}

// An audio client that hands out scripted packets of one constant sample value each.
class FakeClient final : public IAudioClient, public IAudioCaptureClient {
  public:
    // A packet gives every sample of both channels the same value. A failing get_buffer makes
    // GetBuffer return that error without handing out data.
    struct Packet {
        UINT32 frames;
        int16_t value;
        DWORD flags;
        UINT64 qpc_100ns;
        HRESULT get_buffer = S_OK;
    };

    // The front is the next packet. Only ReleaseBuffer pops it, so a packet whose GetBuffer failed
    // stays queued.
    std::deque<Packet> packets;
    HRESULT initialize_result = S_OK;
    // These four record what the source passed to Initialize, SetEventHandle and Start/Stop.
    DWORD flags = 0;
    REFERENCE_TIME duration = 0;
    WAVEFORMATEX format{};
    HANDLE event = nullptr;
    bool started = false;

    // One object plays both interfaces, so GetService hands back this same object as the capture
    // client.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioClient)) {
            *object = static_cast<IAudioClient*>(this);
        } else if (iid == __uuidof(IAudioCaptureClient)) {
            *object = static_cast<IAudioCaptureClient*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // Records the flags, duration and a copy of the format before returning the scripted result,
    // so a failed open can still be inspected.
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE, DWORD stream_flags,
                                         REFERENCE_TIME buffer_duration, REFERENCE_TIME,
                                         const WAVEFORMATEX* wanted, LPCGUID) override {
        flags = stream_flags;
        duration = buffer_duration;
        format = *wanted;
        return initialize_result;
    }
    // Members the capture code does not call return E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*,
                                                WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        started = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        started = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE handle) override {
        event = handle;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** object) override {
        return QueryInterface(iid, object);
    }

    // Expects a non-empty queue; the source calls it only after GetNextPacketSize reported frames.
    // For example, 480 frames fill samples_ with 960 values, which stay valid until the next
    // GetBuffer.
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* packet_flags, UINT64*,
                                        UINT64* qpc_100ns) override {
        const Packet& packet = packets.front();
        if (FAILED(packet.get_buffer)) {
            return packet.get_buffer;
        }
        samples_.assign(size_t{packet.frames} * 2, packet.value);
        *data = reinterpret_cast<BYTE*>(samples_.data());
        *frames = packet.frames;
        *packet_flags = packet.flags;
        *qpc_100ns = packet.qpc_100ns;
        return S_OK;
    }
    // Ignores the frame count and pops exactly one packet.
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override {
        packets.pop_front();
        return S_OK;
    }
    // Zero when the queue is empty, which ends the source's read loop.
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        *frames = packets.empty() ? 0 : packets.front().frames;
        return S_OK;
    }

  private:
    // Starts at 1 for the reference that the fixture's Attach adopts.
    std::atomic<ULONG> references_{1};
    std::vector<int16_t> samples_;
};

class FakeClientTest : public testing::Test {
  protected:
    void SetUp() override {
        // The activator records the spec it was given and returns another reference to the same
        // fake every time, so every open in a test drives one client.
        client_.Attach(new FakeClient());
        auto made = wasapi_capture([this](const AudioSourceSpec& spec) {
            opened_ = spec;
            return Result<Microsoft::WRL::ComPtr<IAudioClient>>(client_);
        })();
        ASSERT_TRUE(made) << made.error();
        system_ = std::move(*made);
    }

    // The first `frames` frames of the timeline, left channel.
    static std::vector<float> mixed(CaptureSource& source, size_t frames) {
        // Interleaved stereo, two floats per frame; left_channel keeps every first one.
        std::vector<float> mix(frames * 2, 0.0f);
        source.mix_into(0, mix);
        return test::left_channel(mix);
    }

    Microsoft::WRL::ComPtr<FakeClient> client_;
    AudioSourceSpec opened_;
    std::unique_ptr<CaptureSystem> system_;
};

TEST_F(FakeClientTest, InitialisesEachKindForSixteenBitStereoAt48kHz) {
    const struct {
        AudioSourceSpec spec;
        DWORD flags;
    } cases[] = {
        {{MICROPHONE, 0}, 0x88040000},
        {{INCLUDE_TREE, 42}, 0x88060000},  // plus the loopback flag
        {{EXCLUDE_TREE, 42}, 0x88060000},
    };
    // Every case reinitialises the same fake, so each check sees only the latest open.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.kind);
        auto source = system_->open(c.spec);
        ASSERT_TRUE(source) << source.error();
        EXPECT_EQ(opened_, c.spec);
        EXPECT_EQ(client_->flags, c.flags);
        // 300'000 REFERENCE_TIME units, 30 ms in 100-ns steps.
        EXPECT_EQ(client_->duration, 300'000);
        const WAVEFORMATEX& f = client_->format;
        EXPECT_EQ(std::vector<unsigned>({f.wFormatTag, f.nChannels, unsigned(f.nSamplesPerSec),
                                         unsigned(f.nAvgBytesPerSec), f.nBlockAlign,
                                         f.wBitsPerSample, f.cbSize}),
                  std::vector<unsigned>({WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0}));
        EXPECT_TRUE(client_->started);
        EXPECT_NE(client_->event, nullptr);
        // Destroying the source must stop the client.
        source->reset();
        EXPECT_FALSE(client_->started);
    }
}

TEST_F(FakeClientTest, AFailedInitialisationIsTheOpensErrorText) {
    client_->initialize_result = AUDCLNT_E_UNSUPPORTED_FORMAT;
    auto source = system_->open({MICROPHONE, 0});
    ASSERT_FALSE(source);
    // The Initialize HRESULT reaches the caller as its hresult_text, unchanged.
    EXPECT_EQ(source.error(), hresult_text(AUDCLNT_E_UNSUPPORTED_FORMAT));
}

TEST_F(FakeClientTest, PacketsGoWhereTheirStampsSayAndSilentOnesAddZeros) {
    // MS_10 is 100'000 units, 10 ms, which is 480 frames at 48 kHz. So packets stamped ORIGIN,
    // ORIGIN + 10 ms and ORIGIN + 20 ms land on frames 0, 480 and 960.
    constexpr int64_t ORIGIN = 1'000'000'000;
    constexpr UINT64 MS_10 = 100'000;
    auto source = system_->open({MICROPHONE, 0});
    ASSERT_TRUE(source) << source.error();
    // Taken before the timeline starts: dropped.
    client_->packets.push_back({480, 8192, 0, ORIGIN - MS_10});
    // Stands in for Windows signalling the event it was given.
    SetEvent(client_->event);
    system_->wait(std::chrono::milliseconds(100));
    // The early packet was released without being placed, so the queue is empty.
    EXPECT_TRUE(client_->packets.empty());

    system_->start_timeline({ORIGIN, 0});
    client_->packets.push_back({480, 16384, 0, ORIGIN});
    // Its value 16384 (0.5) must not appear: the silent flag makes the lane write zeros.
    client_->packets.push_back({480, 16384, AUDCLNT_BUFFERFLAGS_SILENT, ORIGIN + MS_10});
    client_->packets.push_back({480, -8192, 0, ORIGIN + 2 * MS_10});
    SetEvent(client_->event);
    system_->wait(std::chrono::milliseconds(100));
    const std::vector<float> left = mixed(**source, 1440);
    EXPECT_EQ(left[0], 0.5f);
    EXPECT_EQ(left[479], 0.5f);
    EXPECT_EQ(left[480], 0.0f);
    EXPECT_EQ(left[959], 0.0f);
    EXPECT_EQ(left[960], -0.25f);
    EXPECT_EQ(left[1439], -0.25f);
    EXPECT_FALSE((*source)->failed());
}

TEST_F(FakeClientTest, AFailingReadMarksTheSourceFailedAndStopsReadingIt) {
    auto source = system_->open({MICROPHONE, 0});
    ASSERT_TRUE(source) << source.error();
    system_->start_timeline({0, 0});
    client_->packets.push_back({480, 8192, 0, 0, AUDCLNT_E_DEVICE_INVALIDATED});
    client_->packets.push_back({480, 8192, 0, 0});
    SetEvent(client_->event);
    system_->wait(std::chrono::milliseconds(100));
    EXPECT_TRUE((*source)->failed());
    // The failed packet was never released, so both are still queued.
    EXPECT_EQ(client_->packets.size(), 2u);
    // Its event is no longer waited on: even signalled, the bound passes.
    SetEvent(client_->event);
    const auto before = std::chrono::steady_clock::now();
    system_->wait(std::chrono::milliseconds(50));
    // With no live events, wait() sleeps the bound; the check takes 40 of the 50 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(40));
}

class WasapiCaptureTest : public testing::Test {
  protected:
    void SetUp() override {
        // No activator, so opens go to the real endpoint and process-loopback paths.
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
    // Targets this test process's own tree, both including and excluding it.
    const AudioSourceSpec specs[] = {{INCLUDE_TREE, static_cast<uint32_t>(GetCurrentProcessId())},
                                     {EXCLUDE_TREE, static_cast<uint32_t>(GetCurrentProcessId())}};
    // Started first so that reads place packets rather than drop them.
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
        // One wait reads whatever the client has produced so far.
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
    // LUMIVANE_TEST_MIC_TONE holds two numbers, "frequency amplitude"; a value that does not parse
    // leaves frequency at 0 and fails the assertion.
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
        // Example: one second after the start, position is 48000, so until is 43200 and only
        // frames from mixed up to there are mixed. The min stops at WANTED.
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
    // Passes within 15% of the played amplitude.
    EXPECT_NEAR(level, amplitude, amplitude * 0.15);
}

}  // namespace
}  // namespace lumivane
