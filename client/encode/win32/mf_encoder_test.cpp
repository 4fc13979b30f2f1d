// The Windows encoder against a scripted transform (Wine has no H.264 encoder MFT), and the real
// enumeration, which must fail cleanly where there is no encoder.
#include "client/encode/win32/mf_encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/test_support/environment.h"
#include "base/win32/hresult.h"
#include "client/annexb/annexb.h"
#include "client/encode/test_support/encoder_harness.h"
#include "client/encode/win32/mf_transforms.h"
#include "client/encode/win32/test_support/fake_transform.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;
using test::EncoderHarness;
using test::FakeTransform;

constexpr EncoderConfig CONFIG{640, 360, 60, 8'000'000, 600};

struct Mode {
    const char* name;
    bool hardware;          // asynchronous, driven by its events
    bool provides_samples;  // the transform makes its output samples
};
constexpr Mode MODES[] = {
    {"hardware", true, false},
    {"hardware making its samples", true, true},
    {"software", false, false},
    {"software making its samples", false, true},
};

ComPtr<FakeTransform> fake(const Mode& mode) {
    ComPtr<FakeTransform> transform;
    transform.Attach(new FakeTransform(mode.hardware));
    transform->provides_samples = mode.provides_samples;
    return transform;
}

Result<std::unique_ptr<MfEncoder>> create(const ComPtr<FakeTransform>& transform, bool hardware,
                                          const EncoderConfig& config = CONFIG) {
    return MfEncoder::create({transform, "Fake H.264 Encoder MFT", hardware}, config, nullptr);
}

EncoderHarness::Starter starter(const ComPtr<FakeTransform>& transform, bool hardware) {
    return [transform, hardware](uint64_t generation,
                                 EncoderEventSink sink) -> Result<std::unique_ptr<Encoder>> {
        auto encoder = create(transform, hardware);
        if (!encoder) {
            return fail(std::move(encoder).error());
        }
        (*encoder)->start_events(generation, std::move(sink));
        return std::unique_ptr<Encoder>(std::move(*encoder));
    };
}

auto fill(uint8_t luma) {
    return [luma](const Nv12View& view) {
        for (uint32_t row = 0; row < view.size.height; ++row) {
            std::memset(view.y + std::ptrdiff_t(row) * view.y_stride, luma, view.size.width);
        }
        for (uint32_t row = 0; row < view.size.height / 2; ++row) {
            std::memset(view.uv + std::ptrdiff_t(row) * view.uv_stride, 128, view.size.width);
        }
    };
}

UINT32 attribute(IMFMediaType* type, const GUID& key) {
    UINT32 value = 0;
    EXPECT_TRUE(SUCCEEDED(type->GetUINT32(key, &value)));
    return value;
}

GUID subtype(IMFMediaType* type) {
    GUID value{};
    EXPECT_TRUE(SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &value)));
    return value;
}

TEST(MfEncoder, ConfiguresTheTransformForLiveStreaming) {
    for (const Mode& mode : MODES) {
        SCOPED_TRACE(mode.name);
        auto transform = fake(mode);
        auto encoder = create(transform, mode.hardware);
        ASSERT_TRUE(encoder) << encoder.error();
        EXPECT_EQ((*encoder)->name(), "Fake H.264 Encoder MFT");

        EXPECT_EQ(transform->property(CODECAPI_AVEncCommonRateControlMode), 0u);  // CBR
        EXPECT_EQ(transform->property(CODECAPI_AVEncCommonMeanBitRate), 8'000'000u);
        EXPECT_EQ(transform->property(CODECAPI_AVLowLatencyMode), 1u);
        EXPECT_EQ(transform->property(CODECAPI_AVEncMPVDefaultBPictureCount), 0u);
        EXPECT_EQ(transform->property(CODECAPI_AVEncMPVGOPSize), 600u);
        EXPECT_EQ(transform->property(CODECAPI_AVEncCommonBufferSize), 100'000u);

        // The output type before the input type; a hardware transform is flushed first.
        std::vector<std::string> expected = {"output type", "input type"};
        if (mode.hardware) {
            expected.push_back("flush");
        }
        expected.insert(expected.end(), {"begin streaming", "start of stream"});
        EXPECT_EQ(transform->calls, expected);

        for (IMFMediaType* type : {transform->output_type.Get(), transform->input_type.Get()}) {
            UINT32 width = 0, height = 0, numerator = 0, denominator = 0;
            ASSERT_TRUE(SUCCEEDED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)));
            EXPECT_EQ(width, 640u);
            EXPECT_EQ(height, 360u);
            ASSERT_TRUE(
                SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &numerator, &denominator)));
            EXPECT_EQ(numerator, 60u);
            EXPECT_EQ(denominator, 1u);
            ASSERT_TRUE(SUCCEEDED(
                MFGetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, &numerator, &denominator)));
            EXPECT_EQ(numerator, 1u);
            EXPECT_EQ(denominator, 1u);
            EXPECT_EQ(attribute(type, MF_MT_INTERLACE_MODE), 2u);
            EXPECT_EQ(attribute(type, MF_MT_VIDEO_PRIMARIES), 2u);
            EXPECT_EQ(attribute(type, MF_MT_TRANSFER_FUNCTION), 5u);
            EXPECT_EQ(attribute(type, MF_MT_YUV_MATRIX), 1u);
            EXPECT_EQ(attribute(type, MF_MT_VIDEO_NOMINAL_RANGE), 2u);
        }
        EXPECT_EQ(subtype(transform->output_type.Get()), MFVideoFormat_H264);
        EXPECT_EQ(attribute(transform->output_type.Get(), MF_MT_AVG_BITRATE), 8'000'000u);
        EXPECT_EQ(attribute(transform->output_type.Get(), MF_MT_MPEG2_PROFILE), 100u);
        EXPECT_EQ(subtype(transform->input_type.Get()), MFVideoFormat_NV12);
        if (mode.hardware) {
            UINT32 unlocked = 0;
            transform->attributes()->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlocked);
            EXPECT_EQ(unlocked, 1u);
        }
    }
}

TEST(MfEncoder, SkipsPropertiesTheEncoderRefuses) {
    auto transform = fake(MODES[0]);
    transform->refused = {CODECAPI_AVEncCommonBufferSize, CODECAPI_AVLowLatencyMode};
    auto encoder = create(transform, true);
    ASSERT_TRUE(encoder) << encoder.error();
    EXPECT_FALSE(transform->property(CODECAPI_AVEncCommonBufferSize));
    EXPECT_EQ(transform->property(CODECAPI_AVEncMPVGOPSize), 600u);
}

TEST(MfEncoder, RefusesAHardwareTransformThatIsNotAsynchronous) {
    ComPtr<FakeTransform> transform;
    transform.Attach(new FakeTransform(false));
    auto encoder = create(transform, true);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), "Fake H.264 Encoder MFT is not an asynchronous MFT");
}

TEST(MfEncoder, EncodesThroughItsEventsWithForcedKeyframes) {
    for (const Mode& mode : MODES) {
        SCOPED_TRACE(mode.name);
        auto transform = fake(mode);
        EncoderHarness harness(starter(transform, mode.hardware), 7);
        ASSERT_TRUE(harness.ok());
        std::vector<EncodedUnit> units;
        const int64_t tick = test::frame_ticks(60);
        for (int i = 0; i < 4; ++i) {
            auto out = harness.encode(fill(uint8_t(10 + i)), 1000 + i * tick, i == 2);
            units.insert(units.end(), out.begin(), out.end());
        }
        ASSERT_EQ(units.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(units[i].sample_time, 1000 + i * tick);
            EXPECT_EQ(units[i].keyframe, i == 0 || i == 2);
            EXPECT_EQ(has_parameter_sets(units[i].data), i == 0 || i == 2);
            EXPECT_EQ(units[i].data.back(), 10 + i);  // the picture drawn into the surface
        }
        EXPECT_EQ(transform->input_durations, std::vector<LONGLONG>(4, 166'666));
        harness.drop();
        EXPECT_EQ(transform->shut_down(), mode.hardware);
    }
}

// A keyframe without its SPS and PPS gets those of the sequence header that came with the stream
// change, which never reaches the caller.
TEST(MfEncoder, RepairsKeyframesFromTheChangedOutputType) {
    for (const Mode& mode : {MODES[0], MODES[2]}) {
        SCOPED_TRACE(mode.name);
        auto transform = fake(mode);
        transform->sets_in_keyframes = false;
        transform->stream_change = true;
        EncoderHarness harness(starter(transform, mode.hardware), 1);
        ASSERT_TRUE(harness.ok());
        std::vector<EncodedUnit> units;
        for (int i = 0; i < 3; ++i) {
            auto out = harness.encode(fill(uint8_t(i)), i, i == 2);
            units.insert(units.end(), out.begin(), out.end());
        }
        ASSERT_EQ(units.size(), 3u);
        EXPECT_EQ(transform->stream_changes_reported, 1);
        const std::vector<uint8_t> sets = test::fake_parameter_sets();
        for (int i : {0, 2}) {
            EXPECT_TRUE(units[i].keyframe);
            EXPECT_EQ(std::vector<uint8_t>(units[i].data.begin(),
                                           units[i].data.begin() + std::ptrdiff_t(sets.size())),
                      sets);
        }
        EXPECT_EQ(units[1].data, (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 0x88, 1}));
    }
}

TEST(MfEncoder, ATransformFailingMidStreamReportsTheSystemsMessage) {
    const std::string message = hresult_text(E_OUTOFMEMORY);
    {
        SCOPED_TRACE("hardware: an error event ends the events");
        auto transform = fake(MODES[0]);
        transform->failing_input = 1;
        transform->input_failure = E_OUTOFMEMORY;
        Channel<EncoderMessage> messages;
        auto encoder = create(transform, true);
        ASSERT_TRUE(encoder) << encoder.error();
        (*encoder)->start_events(3, [sender = messages.sender()](EncoderMessage m) {
            return sender.send(std::move(m));
        });
        const auto deadline = [] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(10);
        };
        for (int i = 0; i < 2; ++i) {
            auto surface = (*encoder)->allocate_surface();
            ASSERT_TRUE(surface && *surface);
            ASSERT_TRUE((*encoder)->submit(std::move(*surface), i, false));
        }
        std::optional<EncoderFailed> failed;
        while (auto m = messages.receive_until(deadline())) {
            if (auto* f = std::get_if<EncoderFailed>(&*m)) {
                failed = *f;
                break;
            }
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->generation, 3u);
        EXPECT_EQ(failed->error, message);
    }
    {
        SCOPED_TRACE("software: the picture's submission fails");
        auto transform = fake(MODES[2]);
        transform->failing_input = 0;
        transform->input_failure = E_OUTOFMEMORY;
        auto encoder = create(transform, false);
        ASSERT_TRUE(encoder) << encoder.error();
        auto surface = (*encoder)->allocate_surface();
        ASSERT_TRUE(surface && *surface);
        auto submitted = (*encoder)->submit(std::move(*surface), 0, false);
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error(), message);
    }
}

TEST(MfEncoder, DroppingEndsTheEventsWithOneFailure) {
    for (const Mode& mode : {MODES[0], MODES[2]}) {
        SCOPED_TRACE(mode.name);
        EncoderHarness harness(starter(fake(mode), mode.hardware), 5);
        ASSERT_TRUE(harness.ok());
        auto first = harness.next_message();
        ASSERT_TRUE(first);
        EXPECT_EQ(std::get<EncoderEvent>(*first).kind, EncoderEvent::Kind::WANTS_INPUT);
        harness.drop();
        auto last = harness.next_message();
        ASSERT_TRUE(last);
        auto* failed = std::get_if<EncoderFailed>(&*last);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->generation, 5u);
        EXPECT_EQ(failed->error, ENCODER_SHUT_DOWN_TEXT);
    }
}

TEST(MfEncoder, ChangesItsBitrateAndRateBuffer) {
    auto transform = fake(MODES[0]);
    auto encoder = create(transform, true);
    ASSERT_TRUE(encoder) << encoder.error();
    ASSERT_TRUE((*encoder)->set_bitrate(4'000'000));
    EXPECT_EQ(transform->property(CODECAPI_AVEncCommonMeanBitRate), 4'000'000u);
    EXPECT_EQ(transform->property(CODECAPI_AVEncCommonBufferSize), 50'000u);
    EXPECT_EQ((*encoder)->config().bitrate_bps, 4'000'000u);

    // A refused rate buffer still changes the bitrate; a refused bitrate is the caller's error.
    transform->refused = {CODECAPI_AVEncCommonBufferSize};
    EXPECT_TRUE((*encoder)->set_bitrate(3'000'000));
    transform->refused = {CODECAPI_AVEncCommonMeanBitRate};
    auto refused = (*encoder)->set_bitrate(2'000'000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), hresult_text(E_INVALIDARG));
    EXPECT_EQ((*encoder)->config().bitrate_bps, 3'000'000u);
}

TEST(MfEncoder, HandsOutFourSurfacesOfItsOwn) {
    auto first = create(fake(MODES[2]), false);
    auto second = create(fake(MODES[2]), false);
    ASSERT_TRUE(first && second);
    std::vector<std::unique_ptr<EncoderSurface>> held;
    for (int i = 0; i < 4; ++i) {
        auto surface = (*first)->allocate_surface();
        ASSERT_TRUE(surface && *surface);
        const Nv12View view = (*surface)->view();
        EXPECT_EQ(view.size.width, 640u);
        EXPECT_EQ(view.size.height, 360u);
        EXPECT_GE(view.y_stride, 640);
        held.push_back(std::move(*surface));
    }
    auto none = (*first)->allocate_surface();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    held.pop_back();
    auto again = (*first)->allocate_surface();
    ASSERT_TRUE(again && *again);

    auto refused = (*second)->submit(std::move(*again), 0, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the picture was not made for this encoder");
}

// The choice between the kinds, with the real GPU device and its manager: a hardware encoder that
// takes the manager gets its pictures in the allocator's NV12 textures.
TEST(MfEncoder, ChoosesTheKindAndHandsAHardwareEncoderTheGpu) {
    auto hardware = fake(MODES[0]);
    hardware->accepts_d3d_manager = true;
    auto software = fake(MODES[2]);
    TransformFinder finder;
    std::optional<LUID> adapter;
    finder.hardware = [&](const LUID& luid) -> Result<MfTransform> {
        adapter = luid;
        return MfTransform{hardware, "Fake H.264 Encoder MFT", true};
    };
    finder.software = [&]() -> Result<MfTransform> {
        return MfTransform{software, std::string(software_encoder_name()), false};
    };

    auto chosen = create_mf_encoder(CONFIG, true, finder);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ((*chosen)->name(), "Windows' software H.264 encoder");
    EXPECT_FALSE((*chosen)->on_gpu());
    EXPECT_FALSE(adapter);

    auto gpu = create_mf_encoder(CONFIG, false, finder);
    ASSERT_TRUE(adapter);
    EXPECT_NE(hardware->d3d_manager, 0u);
    if (!gpu) {
        // Wine makes no NV12 textures for the sample allocator: creation fails with its error.
        std::printf("the GPU's input textures: %s\n", gpu.error().c_str());
        EXPECT_EQ(gpu.error(), hresult_text(E_INVALIDARG));
    } else {
        EXPECT_TRUE((*gpu)->on_gpu());
        // Through the textures: what was drawn reaches the transform.
        std::vector<std::unique_ptr<EncoderSurface>> held;
        for (int i = 0; i < 4; ++i) {
            auto surface = (*gpu)->allocate_surface();
            ASSERT_TRUE(surface) << surface.error();
            ASSERT_TRUE(*surface);
            held.push_back(std::move(*surface));
        }
        auto none = (*gpu)->allocate_surface();
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(*none);
        for (int i = 0; i < 4; ++i) {
            fill(uint8_t(50 + i))(held[i]->view());
            ASSERT_TRUE((*gpu)->submit(std::move(held[i]), i, false));
        }
        EXPECT_EQ(hardware->first_luma_bytes, (std::vector<uint8_t>{50, 51, 52, 53}));
    }

    finder.hardware = [](const LUID&) -> Result<MfTransform> {
        return fail(NO_HARDWARE_ENCODER_TEXT);
    };
    auto missing = create_mf_encoder(CONFIG, false, finder);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), NO_HARDWARE_ENCODER_TEXT);
}

// What this system's own enumeration finds. Wine has no H.264 encoder: the hardware search and the
// software encoder both fail with a text, and nothing crashes.
TEST(MfEncoder, TheSystemsEncodersAreFoundOrFailCleanly) {
    for (const bool software : {false, true}) {
        SCOPED_TRACE(software ? "software" : "hardware");
        auto started = start_encoder(CONFIG, software, 1, [](EncoderMessage) { return true; });
        if (started) {
            std::printf("%s encoder: %s\n", software ? "software" : "hardware",
                        (*started)->name().c_str());
            EXPECT_FALSE((*started)->name().empty());
        } else {
            std::printf("%s encoder: %s\n", software ? "software" : "hardware",
                        started.error().c_str());
            EXPECT_FALSE(started.error().empty());
        }
        if (!software) {
            EXPECT_EQ(hardware_encoder_available(), started.has_value());
        }
    }
    ASSERT_TRUE(test::set_environment(NO_HARDWARE_ENCODER_VARIABLE, "1"));
    EXPECT_FALSE(hardware_encoder_available());
    test::unset_environment(NO_HARDWARE_ENCODER_VARIABLE);
}

}  // namespace
}  // namespace lumivane
