#include "client/encode/win32/mf_encoder.h"

// clang-format off: after the Media Foundation basics.
#include <codecapi.h>
#include <d3d11.h>
#include <mferror.h>
// clang-format on

#include <utility>

#include "base/win32/hresult.h"

namespace lumivane {

using Microsoft::WRL::ComPtr;

namespace {

// Render target and shader resource: the converter draws into the input textures.
constexpr UINT32 INPUT_TEXTURE_BIND_FLAGS = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
constexpr UINT32 HIGH_PROFILE = 100;

uint64_t next_pool_id() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

VARIANT ui4(uint32_t value) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_UI4;
    variant.ulVal = value;
    return variant;
}

VARIANT boolean(bool value) {
    VARIANT variant;
    VariantInit(&variant);
    variant.vt = VT_BOOL;
    variant.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return variant;
}

HRESULT set_value(ICodecAPI* codec, const GUID& property, VARIANT value) {
    return codec->SetValue(&property, &value);
}

// What both media types say: the picture's size and rate, progressive, square pixels, BT.709
// limited range.
Result<ComPtr<IMFMediaType>> video_type(const GUID& subtype, const EncoderConfig& config) {
    ComPtr<IMFMediaType> type;
    HRESULT hr = MFCreateMediaType(&type);
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr))
        hr = type->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, config.width, config.height);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(type.Get(), MF_MT_FRAME_RATE, config.frame_rate, 1);
    if (SUCCEEDED(hr))
        hr = MFSetAttributeRatio(type.Get(), MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    if (SUCCEEDED(hr))
        hr = type->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    return type;
}

// One input picture: a sample whose buffer stays locked while the caller draws into it.
class MfSurface final : public EncoderSurface {
  public:
    MfSurface(uint64_t pool_id, ComPtr<IMFSample> sample) : pool_id_(pool_id), sample_(sample) {}
    ~MfSurface() override { unlock(); }

    // A memory buffer of NV12 rows of the picture's width.
    HRESULT lock_memory(const EncoderConfig& config, std::shared_ptr<int> held) {
        HRESULT hr = sample_->GetBufferByIndex(0, &buffer_);
        BYTE* data = nullptr;
        if (SUCCEEDED(hr))
            hr = buffer_->Lock(&data, nullptr, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        locked_ = true;
        const int stride = static_cast<int>(config.width);
        view_ = {data,
                 stride,
                 data + std::size_t(config.width) * config.height,
                 stride,
                 {config.width, config.height}};
        held_ = std::move(held);
        ++*held_;
        return S_OK;
    }

    // A texture of the allocator through its 2D buffer: the system copies it up on unlock.
    HRESULT lock_texture(const EncoderConfig& config) {
        HRESULT hr = sample_->GetBufferByIndex(0, &buffer_);
        if (SUCCEEDED(hr))
            hr = buffer_.As(&buffer_2d_);
        BYTE* data = nullptr;
        LONG pitch = 0;
        if (SUCCEEDED(hr))
            hr = buffer_2d_->Lock2D(&data, &pitch);
        if (FAILED(hr)) {
            return hr;
        }
        locked_ = true;
        if (pitch < static_cast<LONG>(config.width)) {
            return MF_E_INVALIDMEDIATYPE;  // bottom-up or too narrow: not an NV12 texture
        }
        const int stride = static_cast<int>(pitch);
        view_ = {data,
                 stride,
                 data + std::size_t(pitch) * config.height,
                 stride,
                 {config.width, config.height}};
        return S_OK;
    }

    HRESULT unlock() {
        if (!locked_) {
            return S_OK;
        }
        locked_ = false;
        if (held_) {
            --*held_;
            held_.reset();
        }
        return buffer_2d_ ? buffer_2d_->Unlock2D() : buffer_->Unlock();
    }

    Nv12View view() const override { return view_; }
    uint64_t pool_id() const { return pool_id_; }
    IMFSample* sample() const { return sample_.Get(); }
    IMFMediaBuffer* buffer() const { return buffer_.Get(); }

  private:
    uint64_t pool_id_;
    ComPtr<IMFSample> sample_;
    ComPtr<IMFMediaBuffer> buffer_;
    ComPtr<IMF2DBuffer> buffer_2d_;
    bool locked_ = false;
    std::shared_ptr<int> held_;  // memory surfaces held by the caller, of this encoder
    Nv12View view_;
};

}  // namespace

MfEncoder::MfEncoder(MfTransform transform, const EncoderConfig& config)
    : transform_(std::move(transform.transform)),
      name_(std::move(transform.name)),
      hardware_(transform.hardware),
      config_(config),
      pool_id_(next_pool_id()) {}

MfEncoder::~MfEncoder() {
    shutting_down_ = true;
    if (software_events_) {
        software_events_.reset();
    }
    // Shutting the transform down makes the blocked GetEvent fail, which ends the events thread.
    if (shutdown_) {
        shutdown_->Shutdown();
    } else if (transform_ && streaming_) {
        transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }
    if (hardware_events_.joinable()) {
        hardware_events_.join();
    }
}

Result<std::unique_ptr<MfEncoder>> MfEncoder::create(MfTransform transform,
                                                     const EncoderConfig& config,
                                                     IMFDXGIDeviceManager* manager) {
    if (!transform.transform) {
        return fail(hresult_text(E_POINTER));
    }
    std::unique_ptr<MfEncoder> encoder(new MfEncoder(std::move(transform), config));
    if (auto configured = encoder->configure(manager); !configured) {
        return fail(std::move(configured).error());
    }
    return encoder;
}

Status MfEncoder::configure(IMFDXGIDeviceManager* manager) {
    if (auto started = media_foundation_.start(); !started) {
        return started;
    }
    if (hardware_) {
        ComPtr<IMFAttributes> attributes;
        if (auto got = check(transform_->GetAttributes(&attributes)); !got) {
            return got;
        }
        UINT32 async = 0;
        if (!attributes || FAILED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) ||
            async == 0) {
            return fail(name_ + " is not an asynchronous MFT");
        }
        if (auto unlocked = check(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE));
            !unlocked) {
            return unlocked;
        }
        // The events thread reads the transform's events and stops when it is shut down: an
        // asynchronous transform has both.
        if (auto found = check(transform_.As(&event_generator_)); !found) {
            return found;
        }
        if (auto found = check(transform_.As(&shutdown_)); !found) {
            return found;
        }
        if (manager != nullptr) {
            device_manager_ = manager;
            if (auto given = check(transform_->ProcessMessage(
                    MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager)));
                !given) {
                return given;
            }
        }
    }

    if (auto found = check(transform_->QueryInterface(IID_ICodecAPI, &codec_)); !found) {
        return found;
    }
    if (!codec_) {
        return check(E_POINTER);
    }
    // Each on its own: a property the encoder refuses is skipped.
    set_value(codec_.Get(), CODECAPI_AVEncCommonRateControlMode,
              ui4(eAVEncCommonRateControlMode_CBR));
    set_value(codec_.Get(), CODECAPI_AVEncCommonMeanBitRate, ui4(config_.bitrate_bps));
    set_value(codec_.Get(), CODECAPI_AVLowLatencyMode, boolean(true));
    set_value(codec_.Get(), CODECAPI_AVEncMPVDefaultBPictureCount, ui4(0));
    set_value(codec_.Get(), CODECAPI_AVEncMPVGOPSize, ui4(config_.keyframe_interval));
    set_value(codec_.Get(), CODECAPI_AVEncCommonBufferSize,
              ui4(rate_buffer_bytes(config_.bitrate_bps)));

    if (auto set = set_types(); !set) {
        return set;
    }
    if (hardware_ && manager != nullptr) {
        ComPtr<IMFAttributes> attributes;
        ComPtr<IMFMediaType> input;
        HRESULT hr = MFCreateVideoSampleAllocatorEx(IID_PPV_ARGS(&allocator_));
        if (SUCCEEDED(hr) && !allocator_)
            hr = E_POINTER;
        if (SUCCEEDED(hr))
            hr = MFCreateAttributes(&attributes, 1);
        if (SUCCEEDED(hr))
            hr = attributes->SetUINT32(MF_SA_D3D11_BINDFLAGS, INPUT_TEXTURE_BIND_FLAGS);
        if (SUCCEEDED(hr))
            hr = allocator_->SetDirectXManager(manager);
        if (SUCCEEDED(hr))
            hr = transform_->GetInputCurrentType(0, &input);
        if (SUCCEEDED(hr))
            hr = allocator_->InitializeSampleAllocatorEx(SURFACE_COUNT, SURFACE_COUNT,
                                                         attributes.Get(), input.Get());
        if (FAILED(hr)) {
            allocator_.Reset();
            return check(hr);
        }
    }
    frame_duration_ = 10'000'000 / config_.frame_rate;
    if (auto read = read_output_stream_info(); !read) {
        return read;
    }
    if (hardware_) {
        if (auto flushed = check(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0));
            !flushed) {
            return flushed;
        }
    }
    if (auto begun = check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
        !begun) {
        return begun;
    }
    streaming_ = true;
    return check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
}

// The output type first: an encoder offers its input types only once it knows what to make.
Status MfEncoder::set_types() {
    auto output = video_type(MFVideoFormat_H264, config_);
    if (!output) {
        return fail(std::move(output).error());
    }
    HRESULT hr = (*output)->SetUINT32(MF_MT_AVG_BITRATE, config_.bitrate_bps);
    if (SUCCEEDED(hr))
        hr = (*output)->SetUINT32(MF_MT_MPEG2_PROFILE, HIGH_PROFILE);
    if (SUCCEEDED(hr))
        hr = transform_->SetOutputType(0, output->Get(), 0);
    if (FAILED(hr)) {
        return check(hr);
    }
    auto input = video_type(MFVideoFormat_NV12, config_);
    if (!input) {
        return fail(std::move(input).error());
    }
    return check(transform_->SetInputType(0, input->Get(), 0));
}

Status MfEncoder::read_output_stream_info() {
    MFT_OUTPUT_STREAM_INFO info{};
    if (auto got = check(transform_->GetOutputStreamInfo(0, &info)); !got) {
        return got;
    }
    // A transform that leaves the size to us gets room for an uncompressed picture, more than any
    // access unit of a live stream.
    output_buffer_size_ = info.cbSize != 0 ? info.cbSize : config_.width * config_.height * 3 / 2;
    transform_provides_samples_ = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                                   MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    return {};
}

void MfEncoder::start_events(uint64_t generation, EncoderEventSink sink) {
    if (hardware_) {
        hardware_events_ = std::thread([this, generation, sink = std::move(sink)]() mutable {
            read_events(generation, std::move(sink));
        });
        return;
    }
    software_events_ = std::make_unique<EncoderEventThread>(generation, std::move(sink));
    software_events_->post(EncoderEvent::Kind::WANTS_INPUT);
}

void MfEncoder::read_events(uint64_t generation, EncoderEventSink sink) {
    ComApartment apartment;
    for (;;) {
        ComPtr<IMFMediaEvent> event;
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        HRESULT hr = event_generator_->GetEvent(0, &event);
        if (SUCCEEDED(hr) && !event)
            hr = E_POINTER;
        if (SUCCEEDED(hr))
            hr = event->GetType(&type);
        if (SUCCEEDED(hr) && type == MEError && SUCCEEDED(event->GetStatus(&status)) &&
            SUCCEEDED(status)) {
            status = E_FAIL;  // an error event without its error
        }
        if (FAILED(hr) || FAILED(status)) {
            // After the shutdown of a dropped encoder the failure is the expected end.
            sink(EncoderFailed{generation, shutting_down_
                                               ? std::string(ENCODER_SHUT_DOWN_TEXT)
                                               : hresult_text(FAILED(hr) ? hr : status)});
            return;
        }
        EncoderEvent::Kind kind;
        if (type == METransformNeedInput) {
            kind = EncoderEvent::Kind::WANTS_INPUT;
        } else if (type == METransformHaveOutput) {
            kind = EncoderEvent::Kind::HAS_OUTPUT;
        } else if (type == METransformDrainComplete) {
            kind = EncoderEvent::Kind::DRAINED;
        } else {
            continue;
        }
        if (!sink(EncoderEvent{generation, kind})) {
            return;
        }
    }
}

Result<std::unique_ptr<EncoderSurface>> MfEncoder::allocate_surface() {
    if (allocator_) {
        ComPtr<IMFSample> sample;
        const HRESULT hr = allocator_->AllocateSample(&sample);
        if (hr == MF_E_SAMPLEALLOCATOR_EMPTY) {
            return std::unique_ptr<EncoderSurface>();
        }
        if (SUCCEEDED(hr) && !sample) {
            return fail(hresult_text(E_POINTER));
        }
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        auto surface = std::make_unique<MfSurface>(pool_id_, std::move(sample));
        if (auto locked = check(surface->lock_texture(config_)); !locked) {
            return fail(std::move(locked).error());
        }
        return std::unique_ptr<EncoderSurface>(std::move(surface));
    }
    if (*memory_surfaces_held_ >= static_cast<int>(SURFACE_COUNT)) {
        return std::unique_ptr<EncoderSurface>();
    }
    auto sample = memory_sample(config_.width * config_.height * 3 / 2);
    if (!sample) {
        return fail(std::move(sample).error());
    }
    auto surface = std::make_unique<MfSurface>(pool_id_, std::move(*sample));
    if (auto locked = check(surface->lock_memory(config_, memory_surfaces_held_)); !locked) {
        return fail(std::move(locked).error());
    }
    return std::unique_ptr<EncoderSurface>(std::move(surface));
}

Status MfEncoder::force_keyframe() {
    return check(set_value(codec_.Get(), CODECAPI_AVEncVideoForceKeyFrame, ui4(1)));
}

Status MfEncoder::submit(std::unique_ptr<EncoderSurface> surface, int64_t sample_time,
                         bool keyframe) {
    auto* ours = dynamic_cast<MfSurface*>(surface.get());
    if (ours == nullptr || ours->pool_id() != pool_id_) {
        return fail("the picture was not made for this encoder");
    }
    if (keyframe) {
        if (auto forced = force_keyframe(); !forced) {
            return forced;
        }
    }
    HRESULT hr = ours->unlock();
    if (SUCCEEDED(hr) && !allocator_)
        hr = ours->buffer()->SetCurrentLength(config_.width * config_.height * 3 / 2);
    if (SUCCEEDED(hr))
        hr = ours->sample()->SetSampleTime(sample_time);
    if (SUCCEEDED(hr))
        hr = ours->sample()->SetSampleDuration(frame_duration_);
    if (SUCCEEDED(hr))
        hr = transform_->ProcessInput(0, ours->sample(), 0);
    // The transform holds its own reference while it reads the picture; ours goes now, so an
    // allocator's texture returns to it once the transform is done.
    surface.reset();
    if (FAILED(hr)) {
        return check(hr);
    }
    if (!hardware_) {
        return drain();
    }
    return {};
}

// The synchronous transform: everything that came out of the last picture, then "wants input".
Status MfEncoder::drain() {
    for (;;) {
        auto output = process_output();
        if (!output) {
            return fail(std::move(output).error());
        }
        if (!*output) {
            break;
        }
        outputs_.push_back(std::move(**output));
        if (software_events_) {
            software_events_->post(EncoderEvent::Kind::HAS_OUTPUT);
        }
    }
    if (software_events_) {
        software_events_->post(EncoderEvent::Kind::WANTS_INPUT);
    }
    return {};
}

Result<std::optional<EncodedUnit>> MfEncoder::take_output() {
    if (hardware_) {
        return process_output();
    }
    if (outputs_.empty()) {
        return std::optional<EncodedUnit>();
    }
    std::optional<EncodedUnit> unit(std::move(outputs_.front()));
    outputs_.pop_front();
    return unit;
}

Result<std::optional<EncodedUnit>> MfEncoder::process_output() {
    for (;;) {
        ComPtr<IMFSample> ours;
        if (!transform_provides_samples_) {
            auto made = memory_sample(output_buffer_size_);
            if (!made) {
                return fail(std::move(made).error());
            }
            ours = std::move(*made);
        }
        MFT_OUTPUT_DATA_BUFFER output{};
        output.dwStreamID = 0;
        output.pSample = ours.Get();
        DWORD status = 0;
        const HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        if (output.pEvents) {
            output.pEvents->Release();
        }
        ComPtr<IMFSample> sample;
        if (transform_provides_samples_) {
            sample.Attach(output.pSample);  // the transform's own, with its reference
        } else {
            sample = ours;
        }
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            // The transform settled its output (often with the sequence header): take what it
            // offers and ask again.
            ComPtr<IMFMediaType> type;
            HRESULT changed = transform_->GetOutputAvailableType(0, 0, &type);
            if (SUCCEEDED(changed) && !type)
                changed = E_POINTER;
            if (SUCCEEDED(changed))
                changed = transform_->SetOutputType(0, type.Get(), 0);
            if (FAILED(changed)) {
                return fail(hresult_text(changed));
            }
            if (auto read = read_output_stream_info(); !read) {
                return fail(std::move(read).error());
            }
            continue;
        }
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            return std::optional<EncodedUnit>();
        }
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        if (!sample) {
            return fail(hresult_text(MF_E_UNEXPECTED));
        }
        auto bytes = sample_bytes(sample.Get());
        if (!bytes) {
            return fail(std::move(bytes).error());
        }
        EncodedUnit unit;
        unit.data = std::move(*bytes);
        LONGLONG time = 0;
        if (SUCCEEDED(sample->GetSampleTime(&time))) {
            unit.sample_time = time;
        }
        UINT32 clean_point = 0;
        unit.keyframe = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean_point)) &&
                        clean_point != 0;
        parameter_sets_.repair(unit.data, unit.keyframe, *this);
        return std::optional<EncodedUnit>(std::move(unit));
    }
}

Status MfEncoder::set_bitrate(uint32_t bitrate_bps) {
    if (auto set =
            check(set_value(codec_.Get(), CODECAPI_AVEncCommonMeanBitRate, ui4(bitrate_bps)));
        !set) {
        return set;
    }
    // The rate buffer follows when the encoder takes it; the new mean rate holds either way.
    set_value(codec_.Get(), CODECAPI_AVEncCommonBufferSize, ui4(rate_buffer_bytes(bitrate_bps)));
    config_.bitrate_bps = bitrate_bps;
    return {};
}

std::vector<uint8_t> MfEncoder::output_parameter_sets() {
    ComPtr<IMFMediaType> type;
    UINT32 size = 0;
    if (FAILED(transform_->GetOutputCurrentType(0, &type)) || !type ||
        FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) {
        return {};
    }
    std::vector<uint8_t> header(size);
    if (FAILED(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(), size, nullptr))) {
        return {};
    }
    return parameter_sets(header);
}

}  // namespace lumivane
