#include "base/win32/wasapi.h"

#include "base/win32/hresult.h"

namespace lumivane {

using Microsoft::WRL::ComPtr;

Result<ComPtr<IAudioClient>> default_endpoint_client(EDataFlow flow) {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(&enumerator));
    if (SUCCEEDED(hr))
        hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device);
    if (SUCCEEDED(hr)) {
        hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                              reinterpret_cast<void**>(client.GetAddressOf()));
    }
    if (SUCCEEDED(hr) && !client)
        hr = E_POINTER;
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    return client;
}

}  // namespace lumivane
