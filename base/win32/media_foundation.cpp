#include "base/win32/media_foundation.h"

#include "base/win32/hresult.h"

namespace lumivane {

using Microsoft::WRL::ComPtr;

MediaFoundation::~MediaFoundation() {
    if (started_) {
        MFShutdown();
    }
}

Status MediaFoundation::start() {
    if (auto started = check(MFStartup(MF_VERSION, MFSTARTUP_LITE)); !started) {
        return started;
    }
    started_ = true;
    return {};
}

Result<ComPtr<IMFSample>> memory_sample(DWORD bytes) {
    ComPtr<IMFMediaBuffer> buffer;
    ComPtr<IMFSample> sample;
    HRESULT hr = MFCreateMemoryBuffer(bytes, &buffer);
    if (SUCCEEDED(hr))
        hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr))
        hr = sample->AddBuffer(buffer.Get());
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    return sample;
}

Result<std::vector<uint8_t>> sample_bytes(IMFSample* sample) {
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
    if (SUCCEEDED(hr) && !buffer)
        hr = E_POINTER;
    BYTE* data = nullptr;
    DWORD length = 0;
    if (SUCCEEDED(hr))
        hr = buffer->Lock(&data, nullptr, &length);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    std::vector<uint8_t> bytes(data, data + length);
    buffer->Unlock();
    return bytes;
}

}  // namespace lumivane
