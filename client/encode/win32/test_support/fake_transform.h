// A scripted H.264 encoder transform for the Windows encoder's suites: Wine has no H.264 encoder
// MFT, so the encoder's side of the conversation (types, properties, events, outputs, stream
// changes, failures) is checked against this stand-in. It "encodes" every picture into one access
// unit: an IDR slice for the first picture and forced keyframes, a non-IDR slice otherwise, each
// slice carrying the picture's first luma byte so that a test can tell pictures apart.
//
// Asynchronous like a hardware encoder (events, shutdown) or synchronous like the software one.
// Called on the test's thread, except GetEvent and Shutdown, which any thread may call.
#pragma once

#include <windows.h>
// clang-format off: the transform headers need the COM and Media Foundation basics first.
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
// clang-format on
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumivane::test {

inline const std::vector<uint8_t> FAKE_SPS = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac};
inline const std::vector<uint8_t> FAKE_PPS = {0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80};

inline std::vector<uint8_t> fake_parameter_sets() {
    std::vector<uint8_t> sets = FAKE_SPS;
    sets.insert(sets.end(), FAKE_PPS.begin(), FAKE_PPS.end());
    return sets;
}

class FakeTransform final : public IMFTransform,
                            public IMFMediaEventGenerator,
                            public ICodecAPI,
                            public IMFShutdown {
  public:
    // --- The script: set before the encoder is created. ---
    bool provides_samples = false;
    // Keyframes carry SPS and PPS themselves; otherwise only the sequence header of the output
    // type (after the stream change) has them.
    bool sets_in_keyframes = true;
    // The first ProcessOutput reports a stream change; the output type offered then carries the
    // sequence header.
    bool stream_change = false;
    // The properties SetValue refuses.
    std::vector<GUID> refused;
    // The picture (counted from 0) whose ProcessInput fails, with this error; an asynchronous
    // transform reports it as an MEError event instead.
    int failing_input = -1;
    HRESULT input_failure = E_FAIL;
    DWORD output_buffer_size = 4096;
    // Takes the GPU's device manager, as a Direct3D-aware hardware encoder does.
    bool accepts_d3d_manager = false;

    // --- What the encoder did. ---
    struct Property {
        GUID api;
        ULONG value;  // VT_UI4's value, or 1 / 0 for VT_BOOL
    };
    std::vector<Property> properties;
    std::vector<std::string> calls;  // "output type", "input type" and the messages, in order
    Microsoft::WRL::ComPtr<IMFMediaType> output_type;
    Microsoft::WRL::ComPtr<IMFMediaType> input_type;
    ULONG_PTR d3d_manager = 0;
    std::vector<LONGLONG> input_times;
    std::vector<LONGLONG> input_durations;
    std::vector<uint8_t> first_luma_bytes;
    int stream_changes_reported = 0;

    explicit FakeTransform(bool async) : async_(async) {
        MFCreateAttributes(&attributes_, 2);
        if (async) {
            attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
        }
    }

    Microsoft::WRL::ComPtr<IMFAttributes> attributes() const { return attributes_; }

    // The last value set for `api`, or none.
    std::optional<ULONG> property(const GUID& api) const {
        std::optional<ULONG> found;
        for (const Property& p : properties) {
            if (p.api == api) {
                found = p.value;
            }
        }
        return found;
    }

    bool shut_down() const {
        std::lock_guard lock(mutex_);
        return shut_down_;
    }

    // --- IUnknown ---
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMFTransform)) {
            *object = static_cast<IMFTransform*>(this);
        } else if (iid == IID_ICodecAPI) {
            *object = static_cast<ICodecAPI*>(this);
        } else if (async_ && iid == __uuidof(IMFMediaEventGenerator)) {
            *object = static_cast<IMFMediaEventGenerator*>(this);
        } else if (async_ && iid == __uuidof(IMFShutdown)) {
            *object = static_cast<IMFShutdown*>(this);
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

    // --- IMFTransform ---
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD*, DWORD*, DWORD*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD* inputs, DWORD* outputs) override {
        *inputs = *outputs = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD*, DWORD, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD, MFT_INPUT_STREAM_INFO*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD stream,
                                                  MFT_OUTPUT_STREAM_INFO* info) override {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        *info = {};
        info->cbSize = output_buffer_size;
        info->dwFlags = provides_samples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes** attributes) override {
        return attributes_.CopyTo(attributes);
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD, DWORD, IMFMediaType**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD stream, DWORD index,
                                                     IMFMediaType** type) override {
        if (stream != 0 || index != 0 || !output_type) {
            return MF_E_NO_MORE_TYPES;
        }
        Microsoft::WRL::ComPtr<IMFMediaType> offered;
        HRESULT hr = MFCreateMediaType(&offered);
        if (SUCCEEDED(hr))
            hr = output_type->CopyAllItems(offered.Get());
        if (SUCCEEDED(hr) && stream_changes_reported > 0) {
            const std::vector<uint8_t> header = fake_parameter_sets();
            hr = offered->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, header.data(),
                                  static_cast<UINT32>(header.size()));
        }
        if (FAILED(hr)) {
            return hr;
        }
        *type = offered.Detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetInputType(DWORD stream, IMFMediaType* type, DWORD) override {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!output_type) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;  // as Windows' encoders: the output type first
        }
        calls.push_back("input type");
        input_type = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD stream, IMFMediaType* type, DWORD) override {
        if (stream != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        calls.push_back("output type");
        output_type = type;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD, IMFMediaType** type) override {
        if (!input_type) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        return input_type.CopyTo(type);
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD, IMFMediaType** type) override {
        if (!output_type) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        return output_type.CopyTo(type);
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        switch (message) {
            case MFT_MESSAGE_SET_D3D_MANAGER:
                calls.push_back("set d3d manager");
                d3d_manager = param;
                return param == 0 || accepts_d3d_manager ? S_OK : E_NOTIMPL;
            case MFT_MESSAGE_COMMAND_FLUSH:
                calls.push_back("flush");
                return S_OK;
            case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
                calls.push_back("begin streaming");
                return S_OK;
            case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
                calls.push_back("start of stream");
                if (async_) {
                    queue(METransformNeedInput, S_OK);
                }
                return S_OK;
            case MFT_MESSAGE_NOTIFY_END_STREAMING:
                calls.push_back("end streaming");
                return S_OK;
            default:
                return S_OK;
        }
    }

    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD stream, IMFSample* sample, DWORD) override {
        if (stream != 0 || sample == nullptr) {
            return E_INVALIDARG;
        }
        const int index = static_cast<int>(input_times.size());
        LONGLONG time = 0;
        LONGLONG duration = 0;
        sample->GetSampleTime(&time);
        sample->GetSampleDuration(&duration);
        input_times.push_back(time);
        input_durations.push_back(duration);
        Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) ||
            FAILED(buffer->Lock(&data, nullptr, &length))) {
            return E_FAIL;
        }
        const uint8_t luma = length > 0 ? data[0] : 0;
        buffer->Unlock();
        first_luma_bytes.push_back(luma);
        if (index == failing_input) {
            if (async_) {
                queue(MEError, input_failure);
                return S_OK;
            }
            return input_failure;
        }
        const bool keyframe = index == 0 || force_keyframe_;
        force_keyframe_ = false;
        std::vector<uint8_t> unit;
        if (keyframe && sets_in_keyframes) {
            unit = fake_parameter_sets();
        }
        const std::vector<uint8_t> slice = {0,    0,   0, 1, uint8_t(keyframe ? 0x65 : 0x41),
                                            0x88, luma};
        unit.insert(unit.end(), slice.begin(), slice.end());
        pending_.push_back({std::move(unit), time, keyframe});
        if (async_) {
            queue(METransformHaveOutput, S_OK);
            queue(METransformNeedInput, S_OK);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers,
                                            DWORD* status) override {
        *status = 0;
        if (count != 1 || buffers[0].dwStreamID != 0) {
            return E_INVALIDARG;
        }
        if (stream_change && stream_changes_reported == 0) {
            ++stream_changes_reported;
            buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        if (pending_.empty()) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        Microsoft::WRL::ComPtr<IMFSample> sample;
        if (provides_samples) {
            if (buffers[0].pSample != nullptr) {
                return E_INVALIDARG;  // it is ours to give
            }
            Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
            HRESULT hr = MFCreateMemoryBuffer(output_buffer_size, &buffer);
            if (SUCCEEDED(hr))
                hr = MFCreateSample(&sample);
            if (SUCCEEDED(hr))
                hr = sample->AddBuffer(buffer.Get());
            if (FAILED(hr)) {
                return hr;
            }
        } else {
            if (buffers[0].pSample == nullptr) {
                return E_INVALIDARG;
            }
            sample = buffers[0].pSample;
        }
        const Output& output = pending_.front();
        Microsoft::WRL::ComPtr<IMFMediaBuffer> buffer;
        BYTE* data = nullptr;
        DWORD capacity = 0;
        HRESULT hr = sample->GetBufferByIndex(0, &buffer);
        if (SUCCEEDED(hr))
            hr = buffer->Lock(&data, &capacity, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        if (capacity < output.bytes.size()) {
            buffer->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        std::memcpy(data, output.bytes.data(), output.bytes.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(output.bytes.size()));
        sample->SetSampleTime(output.time);
        sample->SetUINT32(MFSampleExtension_CleanPoint, output.keyframe ? 1 : 0);
        pending_.pop_front();
        if (provides_samples) {
            buffers[0].pSample = sample.Detach();
        }
        return S_OK;
    }

    // --- IMFMediaEventGenerator ---
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD, IMFMediaEvent** event) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return shut_down_ || !events_.empty(); });
        if (shut_down_) {
            return MF_E_SHUTDOWN;
        }
        *event = events_.front().Detach();
        events_.pop_front();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback*, IUnknown*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult*, IMFMediaEvent**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID, HRESULT status,
                                         const PROPVARIANT*) override {
        queue(type, status);
        return S_OK;
    }

    // --- IMFShutdown ---
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        changed_.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS* status) override {
        std::lock_guard lock(mutex_);
        if (!shut_down_) {
            return MF_E_INVALIDREQUEST;
        }
        *status = MFSHUTDOWN_COMPLETED;
        return S_OK;
    }

    // --- ICodecAPI ---
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*,
                                                VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
        if (std::find(refused.begin(), refused.end(), *api) != refused.end()) {
            return E_INVALIDARG;
        }
        if (value->vt != VT_UI4 && value->vt != VT_BOOL) {
            return E_INVALIDARG;
        }
        properties.push_back(
            {*api, value->vt == VT_BOOL ? ULONG(value->boolVal != VARIANT_FALSE) : value->ulVal});
        if (*api == CODECAPI_AVEncVideoForceKeyFrame && value->ulVal != 0) {
            force_keyframe_ = true;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override {
        return E_NOTIMPL;
    }

  private:
    struct Output {
        std::vector<uint8_t> bytes;
        LONGLONG time;
        bool keyframe;
    };

    void queue(MediaEventType type, HRESULT status) {
        Microsoft::WRL::ComPtr<IMFMediaEvent> event;
        if (FAILED(MFCreateMediaEvent(type, GUID_NULL, status, nullptr, &event))) {
            return;
        }
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        changed_.notify_all();
    }

    bool async_;
    Microsoft::WRL::ComPtr<IMFAttributes> attributes_;
    std::deque<Output> pending_;
    bool force_keyframe_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Microsoft::WRL::ComPtr<IMFMediaEvent>> events_;
    bool shut_down_ = false;
    std::atomic<ULONG> references_{1};
};

}  // namespace lumivane::test
