#include "client/player/audio_player.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>

#include "client/opus/opus_error.h"

namespace lumivane {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using Packet = std::vector<std::uint8_t>;

constexpr int FRAMES = AudioPlayer::PACKET_FRAMES;
// 10.5 cycles per packet: a block played one place too early or late comes out inverted.
constexpr double TONE_HZ = 1050.0;
constexpr float TONE_AMPLITUDE = 0.5f;
const nanoseconds ORIGIN = 5s;
const Instant NOW = Instant(1000s);
const nanoseconds DELAY = 30ms;

nanoseconds stamp(int index) {
    return ORIGIN + index * 10ms;
}

// 10 ms packets made the way the Host makes them.
std::vector<Packet> encode(int count, float amplitude) {
    int error = 0;
    OpusEncoder* encoder =
        opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
    std::vector<Packet> packets;
    std::vector<float> pcm(FRAMES * 2);
    for (int p = 0; p < count; ++p) {
        for (int i = 0; i < FRAMES; ++i) {
            const double t = static_cast<double>(p * FRAMES + i) / 48000.0;
            pcm[2 * i] = pcm[2 * i + 1] =
                amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * TONE_HZ * t));
        }
        Packet packet(1000);
        const int size = opus_encode_float(encoder, pcm.data(), FRAMES, packet.data(), 1000);
        EXPECT_GT(size, 0);
        packet.resize(size);
        packets.push_back(std::move(packet));
    }
    opus_encoder_destroy(encoder);
    return packets;
}

const std::vector<Packet>& tone() {
    static const std::vector<Packet> packets = encode(700, TONE_AMPLITUDE);
    return packets;
}

// What a fresh decoder makes of these packets; nullptr is a lost packet.
std::vector<float> reference_decode(const std::vector<const Packet*>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<float> out(packets.size() * FRAMES * 2, 0.0f);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Packet* p = packets[i];
        const int decoded =
            opus_decode_float(decoder, p ? p->data() : nullptr, p ? static_cast<int>(p->size()) : 0,
                              out.data() + i * FRAMES * 2, FRAMES, 0);
        EXPECT_EQ(decoded, FRAMES);
    }
    opus_decoder_destroy(decoder);
    return out;
}

AudioPlayer new_player() {
    auto player = AudioPlayer::create();
    EXPECT_TRUE(player);
    return std::move(player).value();
}

void give(AudioPlayer& player, int first, int last) {
    for (int i = first; i <= last; ++i) {
        player.receive_packet(tone().at(i), stamp(i));
    }
}

std::vector<float> play(AudioPlayer& player, std::size_t frames) {
    auto out = player.produce(frames, NOW, DELAY);
    EXPECT_EQ(out.size(), frames * 2);
    return {out.begin(), out.end()};
}

// Amplitude of the tone in the left channel (a whole number of its cycles long).
double tone_amplitude(const std::vector<float>& samples, std::size_t first, std::size_t frames) {
    double re = 0, im = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * TONE_HZ * static_cast<double>(i) / 48000.0;
        re += samples[2 * (first + i)] * std::cos(phase);
        im += samples[2 * (first + i)] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(frames);
}

double correlation(const std::vector<float>& a, const std::vector<float>& b, std::size_t first,
                   std::size_t frames) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 2 * first; i < 2 * (first + frames); i += 2) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

bool all_zero(const std::vector<float>& samples) {
    return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
}

TEST(PacketIndex, RoundsToTheNearestTenMillisecondsHalvesAwayFromZero) {
    const struct {
        nanoseconds offset;
        std::int64_t index;
    } cases[] = {
        {0ns, 0},   {4999999ns, 0},  {5ms, 1},    {15ms, 2},    {14999999ns, 1},
        {-5ms, -1}, {-4999999ns, 0}, {-15ms, -2}, {1h, 360000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packet_index(ORIGIN + c.offset, ORIGIN), c.index) << c.offset.count();
    }
    // The widest difference of two timestamps, 2^64 - 1 ns, still has an index.
    EXPECT_EQ(packet_index(nanoseconds::max(), nanoseconds::min()), 1844674407371);
    EXPECT_EQ(packet_index(nanoseconds::min(), nanoseconds::max()), -1844674407371);
}

TEST(AudioPlayer, StartsOnceFortyMillisecondsAreBuffered) {
    AudioPlayer player = new_player();
    give(player, 0, 2);
    EXPECT_TRUE(all_zero(play(player, FRAMES)));
    EXPECT_EQ(player.anchor(), std::nullopt);

    give(player, 3, 3);
    std::vector<float> heard = play(player, FRAMES);
    EXPECT_EQ(player.anchor(), (ClockAnchor{ORIGIN, NOW + DELAY}));
    for (int call = 1; call < 6; ++call) {
        give(player, 3 + call, 3 + call);
        auto more = play(player, FRAMES);
        heard.insert(heard.end(), more.begin(), more.end());
        ASSERT_TRUE(player.anchor());
    }
    // Past the codec's start-up, the tone comes out at its level.
    EXPECT_NEAR(tone_amplitude(heard, 960, 960), TONE_AMPLITUDE, 0.05);
}

TEST(AudioPlayer, APacketOlderThanTheFirstPlaysBeforeTheOrigin) {
    AudioPlayer player = new_player();
    player.receive_packet(tone()[2], ORIGIN);
    player.receive_packet(tone()[0], ORIGIN - 15ms);  // index -2
    player.receive_packet(tone()[3], ORIGIN + 10ms);
    play(player, FRAMES);
    EXPECT_EQ(player.anchor(), (ClockAnchor{ORIGIN - 20ms, NOW + DELAY}));
}

TEST(AudioPlayer, ConcealsAMissingPacketAndDropsItWhenItComesLate) {
    // Two players miss packet 4; one gets it after its place was played.
    AudioPlayer late = new_player();
    AudioPlayer never = new_player();
    for (AudioPlayer* p : {&late, &never}) {
        give(*p, 0, 3);
        give(*p, 5, 7);
    }
    std::vector<float> heard, heard_never;
    for (int call = 0; call < 6; ++call) {
        if (call == 4) {
            give(late, 4, 4);  // four calls of 480 frames have decoded at least five blocks
        }
        auto a = play(late, FRAMES);
        auto b = play(never, FRAMES);
        heard.insert(heard.end(), a.begin(), a.end());
        heard_never.insert(heard_never.end(), b.begin(), b.end());
    }
    EXPECT_EQ(heard, heard_never);

    const auto& t = tone();
    const auto expected = reference_decode({&t[0], &t[1], &t[2], &t[3], nullptr, &t[5], &t[6]});
    // Block 4 is concealment, not silence; packet 5 follows in its own place.
    EXPECT_GT(tone_amplitude(heard, 4 * FRAMES, 160), 0.1);
    EXPECT_GT(correlation(heard, expected, 5 * FRAMES, FRAMES / 2), 0.95);
}

TEST(AudioPlayer, APacketWithTheSameTimestampReplacesTheStoredOne) {
    static const std::vector<Packet> quiet = encode(4, 0.05f);
    AudioPlayer replaced = new_player();
    AudioPlayer plain = new_player();
    give(replaced, 0, 1);
    replaced.receive_packet(quiet[2], stamp(2));
    give(replaced, 2, 5);
    give(plain, 0, 5);
    for (int call = 0; call < 4; ++call) {
        EXPECT_EQ(play(replaced, FRAMES), play(plain, FRAMES)) << call;
    }
}

TEST(AudioPlayer, SkipsAheadToTheNewestFortyMillisecondsPastTheCeiling) {
    const struct {
        int buffered;
        nanoseconds resumes_at;
    } cases[] = {{14, 0ms}, {15, 110ms}, {21, 170ms}};
    for (const auto& c : cases) {
        AudioPlayer player = new_player();
        give(player, 0, c.buffered - 1);
        play(player, FRAMES);
        EXPECT_EQ(player.anchor(), (ClockAnchor{ORIGIN + c.resumes_at, NOW + DELAY})) << c.buffered;
    }
}

// Keeps about `target` buffered ahead of what has been played, calls produce `calls` times with
// `frames` each, and returns the playing rate over the last `measured` calls, from the anchors.
double steady_rate(nanoseconds target, std::size_t frames, int calls, int measured) {
    AudioPlayer player = new_player();
    const double target_frames = static_cast<double>(target.count()) * 48000 / 1e9;
    int sent = 0;
    std::vector<double> played_frames;  // anchor positions
    for (int call = 0; call < calls; ++call) {
        const double consumed =
            played_frames.empty() ? 0.0 : played_frames.back() + static_cast<double>(frames);
        while (sent < 4 || sent * FRAMES - consumed < target_frames) {
            give(player, sent, sent);
            ++sent;
        }
        play(player, frames);
        if (!player.anchor()) {
            ADD_FAILURE() << "ran dry at call " << call;
            return 0;
        }
        played_frames.push_back(
            static_cast<double>((player.anchor()->media_time - ORIGIN).count()) * 48000 / 1e9);
    }
    const double span = played_frames.back() - played_frames[played_frames.size() - 1 - measured];
    return span / (static_cast<double>(measured) * static_cast<double>(frames));
}

TEST(AudioPlayer, PlaysFasterOrSlowerToHoldFortyMilliseconds) {
    const struct {
        nanoseconds target;  // buffered between target and target + 10 ms
        std::size_t frames;
        int calls;
        double rate;
        double tolerance;
    } cases[] = {
        {55ms, 480, 400, 1.004, 0.0003},  // about 60 ms buffered
        {100ms, 480, 400, 1.005, 1e-6},   // capped
        {3ms, 96, 600, 0.995, 1e-6},      // about 8 ms: capped
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(steady_rate(c.target, c.frames, c.calls, 100), c.rate, c.tolerance)
            << c.target.count();
    }
}

TEST(AudioPlayer, VolumeIsSquaredAndMuteKeepsTheClockGoing) {
    const struct {
        std::uint8_t percent;
        bool muted;
        float gain;
    } cases[] = {{50, false, 0.25f}, {25, false, 0.0625f}, {0, false, 0.0f}, {100, true, 0.0f}};
    for (const auto& c : cases) {
        AudioPlayer full = new_player();
        AudioPlayer scaled = new_player();
        scaled.set_volume(c.percent, c.muted);
        for (int call = 0; call < 8; ++call) {
            give(full, call, call);
            give(scaled, call, call);
            const auto a = play(full, 300);
            const auto b = play(scaled, 300);
            ASSERT_EQ(full.anchor().has_value(), call >= 3);
            EXPECT_EQ(scaled.anchor(), full.anchor());
            for (std::size_t i = 0; i < a.size(); ++i) {
                ASSERT_EQ(b[i], a[i] * c.gain) << int(c.percent) << " call " << call;
            }
        }
    }
}

TEST(AudioPlayer, RunningDryPlaysOutConcealsOnceThenFallsSilent) {
    AudioPlayer player = new_player();
    player.set_volume(50, false);
    give(player, 0, 3);
    // Wanting 60 ms from 40 ms: the four packets, one concealed block, then silence.
    auto heard = play(player, 6 * FRAMES);
    EXPECT_EQ(player.anchor(), std::nullopt);
    const auto& t = tone();
    const auto expected = reference_decode({&t[0], &t[1], &t[2], &t[3], nullptr});
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(heard[i], expected[i] * 0.25f) << i;
    }
    EXPECT_GT(tone_amplitude(heard, 4 * FRAMES, 160), 0.01);
    EXPECT_TRUE(all_zero(std::vector<float>(heard.begin() + 10 * FRAMES, heard.end())));

    EXPECT_TRUE(all_zero(play(player, FRAMES)));
    EXPECT_EQ(player.anchor(), std::nullopt);

    // It starts again where it stopped: packet 3 is late now, 4 to 7 are the next 40 ms.
    give(player, 3, 7);
    play(player, FRAMES);
    EXPECT_EQ(player.anchor(), (ClockAnchor{ORIGIN + 40ms, NOW + DELAY}));
}

TEST(AudioPlayer, ResetStartsOverKeepingTheVolume) {
    AudioPlayer player = new_player();
    player.set_volume(50, false);
    give(player, 0, 5);
    play(player, FRAMES);
    ASSERT_TRUE(player.reset());
    EXPECT_TRUE(all_zero(play(player, FRAMES)));
    EXPECT_EQ(player.anchor(), std::nullopt);

    // A new origin, and the fresh decoder gives exactly what a fresh decoder gives.
    for (int i = 0; i < 4; ++i) {
        player.receive_packet(tone()[i], 1h + i * 10ms);
    }
    auto heard = play(player, 5 * FRAMES);
    const auto& t = tone();
    const auto expected = reference_decode({&t[0], &t[1], &t[2], &t[3], nullptr});
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(heard[i], expected[i] * 0.25f) << i;
    }
}

TEST(OpusErrorText, NamesLibopusErrors) {
    EXPECT_EQ(opus_error_text(OPUS_BAD_ARG), "invalid argument (-1)");
    EXPECT_EQ(opus_error_text(OPUS_ALLOC_FAIL), "memory allocation failed (-7)");
    EXPECT_EQ(opus_error_text(-8), "unknown error");
    EXPECT_EQ(opus_error_text(1), "unknown error");
}

}  // namespace
}  // namespace lumivane
