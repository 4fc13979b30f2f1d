// The output device on WASAPI: a shared-mode, event-driven float32 stereo 48 kHz stream on the
// default render endpoint, which Windows converts to the endpoint's own format.
#include <algorithm>
#include <chrono>
#include <memory>

#include "base/win32/hresult.h"
#include "base/win32/wasapi.h"
#include "client/audio_out/output_device.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

class WasapiOutput final : public OutputDevice {
  public:
    WasapiOutput() : com_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}

    ~WasapiOutput() override {
        if (client_ && started_) {
            client_->Stop();
        }
        render_.Reset();
        client_.Reset();
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
        if (SUCCEEDED(com_)) {
            CoUninitialize();
        }
    }

    Status open() {
        if (FAILED(com_)) {
            return check(com_);
        }
        auto client = default_endpoint_client(eRender);
        if (!client) {
            return fail(std::move(client).error());
        }
        client_ = std::move(*client);
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (event_ == nullptr) {
            return check(HRESULT_FROM_WIN32(GetLastError()));
        }
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
        format.nChannels = 2;
        format.nSamplesPerSec = 48'000;
        format.nAvgBytesPerSec = 384'000;
        format.nBlockAlign = 8;
        format.wBitsPerSample = 32;
        format.cbSize = 0;
        HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, WASAPI_STREAM_FLAGS,
                                         WASAPI_BUFFER_DURATION, 0, &format, nullptr);
        if (SUCCEEDED(hr))
            hr = client_->SetEventHandle(event_);
        if (SUCCEEDED(hr)) {
            hr = client_->GetService(__uuidof(IAudioRenderClient),
                                     reinterpret_cast<void**>(render_.GetAddressOf()));
        }
        if (SUCCEEDED(hr) && !render_)
            hr = E_POINTER;
        UINT32 frames = 0;
        if (SUCCEEDED(hr))
            hr = client_->GetBufferSize(&frames);
        REFERENCE_TIME latency = 0;
        if (SUCCEEDED(hr))
            hr = client_->GetStreamLatency(&latency);
        if (SUCCEEDED(hr))
            hr = client_->Start();
        if (FAILED(hr)) {
            return check(hr);
        }
        started_ = true;
        buffer_frames_ = frames;
        latency_ = std::chrono::nanoseconds(std::max<REFERENCE_TIME>(latency, 0) * 100);
        return {};
    }

    void wait(std::chrono::milliseconds timeout) override {
        WaitForSingleObject(event_, static_cast<DWORD>(std::max<std::int64_t>(timeout.count(), 0)));
    }

    Result<std::uint32_t> frames_queued() override {
        UINT32 padding = 0;
        if (auto got = check(client_->GetCurrentPadding(&padding)); !got) {
            return fail(std::move(got).error());
        }
        return static_cast<std::uint32_t>(padding);
    }

    std::uint32_t buffer_frames() const override { return buffer_frames_; }

    std::chrono::nanoseconds stream_latency() const override { return latency_; }

    Status write(std::span<const float> frames) override {
        const UINT32 count = static_cast<UINT32>(frames.size() / 2);
        if (count == 0) {
            return {};
        }
        BYTE* data = nullptr;
        if (auto got = check(render_->GetBuffer(count, &data)); !got) {
            return got;
        }
        std::copy(frames.begin(), frames.begin() + std::ptrdiff_t(count) * 2,
                  reinterpret_cast<float*>(data));
        return check(render_->ReleaseBuffer(count, 0));
    }

  private:
    HRESULT com_;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioRenderClient> render_;
    HANDLE event_ = nullptr;
    bool started_ = false;
    std::uint32_t buffer_frames_ = 0;
    std::chrono::nanoseconds latency_{0};
};

}  // namespace

Result<std::unique_ptr<OutputDevice>> open_default_output_device() {
    auto output = std::make_unique<WasapiOutput>();
    if (auto opened = output->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<OutputDevice>(std::move(output));
}

}  // namespace lumivane
