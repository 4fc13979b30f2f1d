#include "client/watch/win32/mf_decoder.h"

#include <windows.h>
// clang-format off: the transform headers need the COM and Media Foundation basics first.
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <wmcodecdsp.h>
// clang-format on
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/win32/com_apartment.h"
#include "base/win32/hresult.h"
#include "base/win32/media_foundation.h"
#include "client/watch/newest_picture.h"
#include "client/watch/win32/gpu_picture.h"

namespace lumivane {

using Microsoft::WRL::ComPtr;

namespace {

// Keeps a system-memory picture's buffer locked for as long as the picture is held.
struct LockedBuffer {
    ComPtr<IMFSample> sample;
    ComPtr<IMFMediaBuffer> buffer;
    ~LockedBuffer() { buffer->Unlock(); }
};

class MfDecoder final : public H264Decoder {
  public:
    ~MfDecoder() override {
        if (transform_ && streaming_) {
            transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        }
    }

    Status open(ID3D11Device* device, uint16_t width, uint16_t height, uint16_t frame_rate) {
        stream_width_ = width == 0 ? UINT32_MAX : width;
        stream_height_ = height == 0 ? UINT32_MAX : height;
        if (auto started = media_foundation_.start(); !started) {
            return started;
        }
        if (auto made = check(CoCreateInstance(CLSID_CMSH264DecoderMFT, nullptr,
                                               CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&transform_)));
            !made) {
            return made;
        }
        ComPtr<IMFAttributes> attributes;
        if (auto got = check(transform_->GetAttributes(&attributes)); !got) {
            return got;
        }
        if (!attributes) {
            return check(E_POINTER);
        }
        UINT32 aware = 0;
        on_gpu_ = device != nullptr &&
                  SUCCEEDED(attributes->GetUINT32(MF_SA_D3D11_AWARE, &aware)) && aware != 0;
        // Low latency: a picture comes out for every access unit instead of after a few. Not every
        // decoder takes it through ICodecAPI (Wine's does not); the attribute was set anyway.
        attributes->SetUINT32(CODECAPI_AVLowLatencyMode, TRUE);
        ComPtr<ICodecAPI> codec;
        if (SUCCEEDED(transform_->QueryInterface(IID_ICodecAPI, &codec)) && codec) {
            VARIANT value;
            VariantInit(&value);
            value.vt = VT_BOOL;
            value.boolVal = VARIANT_TRUE;
            codec->SetValue(&CODECAPI_AVLowLatencyMode, &value);
        }
        if (on_gpu_) {
            UINT token = 0;
            if (auto made = check(MFCreateDXGIDeviceManager(&token, &manager_)); !made) {
                return made;
            }
            if (auto reset = check(manager_->ResetDevice(device, token)); !reset) {
                return reset;
            }
            if (auto given = check(transform_->ProcessMessage(
                    MFT_MESSAGE_SET_D3D_MANAGER, reinterpret_cast<ULONG_PTR>(manager_.Get())));
                !given) {
                return given;
            }
        }
        ComPtr<IMFMediaType> input;
        HRESULT hr = MFCreateMediaType(&input);
        if (SUCCEEDED(hr))
            hr = input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        if (SUCCEEDED(hr))
            hr = input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
        if (SUCCEEDED(hr))
            hr = MFSetAttributeSize(input.Get(), MF_MT_FRAME_SIZE, width, height);
        if (SUCCEEDED(hr))
            hr = MFSetAttributeRatio(input.Get(), MF_MT_FRAME_RATE, frame_rate, 1);
        if (SUCCEEDED(hr)) {
            hr = input->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        }
        if (SUCCEEDED(hr))
            hr = transform_->SetInputType(0, input.Get(), 0);
        if (FAILED(hr)) {
            return check(hr);
        }
        if (auto chosen = choose_output_type(); !chosen) {
            return chosen;
        }
        if (auto begun = check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
            !begun) {
            return begun;
        }
        streaming_ = true;
        return check(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    }

    Result<std::optional<DecodedPicture>> decode(std::span<const uint8_t> access_unit,
                                                 std::chrono::nanoseconds timestamp,
                                                 bool keyframe) override {
        if (access_unit.empty()) {
            return std::optional<DecodedPicture>();
        }
        auto sample = input_sample(access_unit, timestamp, keyframe);
        if (!sample) {
            return fail(std::move(sample).error());
        }
        NewestPicture<DecodedPicture> newest;
        const auto pull = [this] { return pull_one(); };
        for (;;) {
            const HRESULT hr = transform_->ProcessInput(0, sample->Get(), 0);
            if (SUCCEEDED(hr)) {
                break;
            }
            if (hr != MF_E_NOTACCEPTING) {
                if (!started_ && !keyframe) {
                    return std::optional<DecodedPicture>();  // joined between keyframes
                }
                return fail(hresult_text(hr));
            }
            // Full: what is ready comes out first, then the same input again.
            auto pulled = newest.pull_all(pull);
            if (!pulled) {
                return fail(std::move(pulled).error());
            }
            if (*pulled == 0) {
                return fail(hresult_text(MF_E_NOTACCEPTING));
            }
        }
        if (auto pulled = newest.pull_all(pull); !pulled) {
            return fail(std::move(pulled).error());
        }
        if (!newest.has_value()) {
            return std::optional<DecodedPicture>();
        }
        started_ = true;
        return std::optional<DecodedPicture>(newest.take());
    }

    bool hardware() const override { return on_gpu_; }

    std::string way() const override {
        return on_gpu_ ? "on the GPU (Direct3D 11)" : "in system memory (Media Foundation)";
    }

  private:
    Result<ComPtr<IMFSample>> input_sample(std::span<const uint8_t> access_unit,
                                           std::chrono::nanoseconds timestamp, bool keyframe) {
        const DWORD length = static_cast<DWORD>(access_unit.size());
        ComPtr<IMFMediaBuffer> buffer;
        HRESULT hr = MFCreateMemoryBuffer(length, &buffer);
        BYTE* data = nullptr;
        if (SUCCEEDED(hr))
            hr = buffer->Lock(&data, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            std::memcpy(data, access_unit.data(), access_unit.size());
            hr = buffer->Unlock();
        }
        if (SUCCEEDED(hr))
            hr = buffer->SetCurrentLength(length);
        ComPtr<IMFSample> sample;
        if (SUCCEEDED(hr))
            hr = MFCreateSample(&sample);
        if (SUCCEEDED(hr))
            hr = sample->AddBuffer(buffer.Get());
        if (SUCCEEDED(hr))
            hr = sample->SetSampleTime(timestamp.count() / 100);
        if (SUCCEEDED(hr))
            hr = sample->SetUINT32(MFSampleExtension_CleanPoint, keyframe ? 1 : 0);
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        return sample;
    }

    // Takes the first NV12 output type and what it says about the pictures.
    Status choose_output_type() {
        for (DWORD i = 0;; ++i) {
            ComPtr<IMFMediaType> type;
            if (FAILED(transform_->GetOutputAvailableType(0, i, &type)) || !type) {
                return fail("the H.264 decoder offers no NV12 output");
            }
            GUID subtype{};
            if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &subtype)) || subtype != MFVideoFormat_NV12) {
                continue;
            }
            if (auto set = check(transform_->SetOutputType(0, type.Get(), 0)); !set) {
                return set;
            }
            UINT32 width = 0;
            UINT32 height = 0;
            if (auto size =
                    check(MFGetAttributeSize(type.Get(), MF_MT_FRAME_SIZE, &width, &height));
                !size) {
                return size;
            }
            width_ = width;
            height_ = height;
            MFVideoArea area{};
            if (SUCCEEDED(type->GetBlob(MF_MT_MINIMUM_DISPLAY_APERTURE,
                                        reinterpret_cast<UINT8*>(&area), sizeof area, nullptr))) {
                crop_ = {area.OffsetX.value, area.OffsetY.value,
                         area.OffsetX.value + static_cast<int32_t>(area.Area.cx),
                         area.OffsetY.value + static_cast<int32_t>(area.Area.cy)};
            } else {
                // Without an aperture, the coded size may still be padded (1088 lines for 1080):
                // the stream's own size is what shows.
                crop_ = {0, 0, static_cast<int32_t>(std::min<uint32_t>(width, stream_width_)),
                         static_cast<int32_t>(std::min<uint32_t>(height, stream_height_))};
            }
            // In system memory the rows may be padded; a stride the type does not give (or a
            // bottom-up one, which NV12 never is) means rows of the frame's width.
            UINT32 stride = 0;
            stride_ = SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) &&
                              static_cast<int32_t>(stride) >= static_cast<int32_t>(width)
                          ? stride
                          : width;
            MFT_OUTPUT_STREAM_INFO info{};
            if (auto got = check(transform_->GetOutputStreamInfo(0, &info)); !got) {
                return got;
            }
            provides_samples_ = (info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES |
                                                 MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
            sample_bytes_ = std::max<DWORD>(info.cbSize, nv12_bytes());
            return {};
        }
    }

    DWORD nv12_bytes() const { return stride_ * height_ + stride_ * ((height_ + 1) / 2); }

    // One picture, none (the decoder wants more input), or the error.
    Result<std::optional<DecodedPicture>> pull_one() {
        for (;;) {
            ComPtr<IMFSample> ours;
            if (!provides_samples_) {
                auto made = memory_sample(sample_bytes_);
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
            if (provides_samples_) {
                sample.Attach(output.pSample);  // the decoder's own, with its reference
            } else {
                sample = ours;
            }
            if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
                if (auto chosen = choose_output_type(); !chosen) {
                    return fail(std::move(chosen).error());
                }
                continue;
            }
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
                return std::optional<DecodedPicture>();
            }
            if (FAILED(hr)) {
                return fail(hresult_text(hr));
            }
            if (!sample) {
                return fail(hresult_text(MF_E_UNEXPECTED));
            }
            auto picture =
                on_gpu_ ? gpu_picture(std::move(sample)) : memory_picture(std::move(sample));
            if (!picture) {
                return fail(std::move(picture).error());
            }
            return std::optional<DecodedPicture>(std::move(*picture));
        }
    }

    DecodedPicture described() const {
        DecodedPicture picture;
        picture.format = PictureFormat::NV12;
        picture.width = width_;
        picture.height = height_;
        picture.crop = crop_;
        return picture;
    }

    Result<DecodedPicture> gpu_picture(ComPtr<IMFSample> sample) {
        ComPtr<IMFMediaBuffer> buffer;
        ComPtr<IMFDXGIBuffer> dxgi;
        auto gpu = std::make_shared<GpuPicture>();
        HRESULT hr = sample->GetBufferByIndex(0, &buffer);
        if (SUCCEEDED(hr))
            hr = buffer.As(&dxgi);
        if (SUCCEEDED(hr))
            hr = dxgi->GetResource(IID_PPV_ARGS(&gpu->texture));
        if (SUCCEEDED(hr))
            hr = dxgi->GetSubresourceIndex(&gpu->subresource);
        if (SUCCEEDED(hr) && !gpu->texture)
            hr = E_POINTER;
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        gpu->sample = std::move(sample);
        DecodedPicture picture = described();
        picture.gpu = std::move(gpu);
        return picture;
    }

    Result<DecodedPicture> memory_picture(ComPtr<IMFSample> sample) {
        ComPtr<IMFMediaBuffer> buffer;
        HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
        BYTE* data = nullptr;
        DWORD length = 0;
        if (SUCCEEDED(hr))
            hr = buffer->Lock(&data, nullptr, &length);
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        auto locked = std::make_shared<LockedBuffer>(LockedBuffer{std::move(sample), buffer});
        if (length < nv12_bytes()) {
            return fail("the H.264 decoder gave a picture of " + std::to_string(length) +
                        " bytes where " + std::to_string(nv12_bytes()) + " were expected");
        }
        DecodedPicture picture = described();
        const int stride = static_cast<int>(stride_);
        picture.planes[0] = {data, stride};
        picture.planes[1] = {data + std::size_t(stride_) * height_, stride};
        picture.buffer = std::move(locked);
        return picture;
    }

    // Declared first so that they go last: every COM object is released inside the apartment,
    // before Media Foundation shuts down.
    ComApartment apartment_;
    MediaFoundation media_foundation_;
    ComPtr<IMFTransform> transform_;
    ComPtr<IMFDXGIDeviceManager> manager_;
    bool on_gpu_ = false;
    bool streaming_ = false;
    bool started_ = false;       // a picture has come out
    uint32_t stream_width_ = 0;  // as the stream announced itself
    uint32_t stream_height_ = 0;
    // The current output type's pictures.
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    CropRect crop_;
    uint32_t stride_ = 0;
    bool provides_samples_ = false;
    DWORD sample_bytes_ = 0;
};

}  // namespace

Result<std::unique_ptr<H264Decoder>> open_mf_h264_decoder(ID3D11Device* device, uint16_t width,
                                                          uint16_t height, uint16_t frame_rate) {
    auto decoder = std::make_unique<MfDecoder>();
    if (auto opened = decoder->open(device, width, height, frame_rate); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<H264Decoder>(std::move(decoder));
}

// The portable entry point (the companion tool's): pictures in system memory.
Result<std::unique_ptr<H264Decoder>> open_h264_decoder(uint16_t width, uint16_t height,
                                                       uint16_t frame_rate) {
    return open_mf_h264_decoder(nullptr, width, height, frame_rate);
}

}  // namespace lumivane
