#include "client/gpu/win32/gpu_device.h"

#include <d3d10.h>
#include <dxgi.h>

#include "base/win32/hresult.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

Result<GpuDevice> make_device(D3D_DRIVER_TYPE driver, UINT flags) {
    static constexpr D3D_FEATURE_LEVEL LEVELS[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};
    GpuDevice gpu;
    if (auto made =
            check(D3D11CreateDevice(nullptr, driver, nullptr, flags, LEVELS, ARRAYSIZE(LEVELS),
                                    D3D11_SDK_VERSION, &gpu.device, nullptr, &gpu.context));
        !made) {
        return fail(std::move(made).error());
    }
    ComPtr<ID3D10Multithread> multithread;
    if (auto found = check(gpu.context.As(&multithread)); !found) {
        return fail(std::move(found).error());
    }
    multithread->SetMultithreadProtected(TRUE);

    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC description{};
    HRESULT hr = gpu.device.As(&dxgi);
    if (SUCCEEDED(hr)) {
        hr = dxgi->GetAdapter(&adapter);
    }
    if (SUCCEEDED(hr)) {
        hr = adapter->GetDesc(&description);
    }
    if (auto described = check(hr); !described) {
        return fail(std::move(described).error());
    }
    gpu.adapter_luid = description.AdapterLuid;
    return gpu;
}

}  // namespace

Result<GpuDevice> create_gpu_device() {
    constexpr UINT BGRA = D3D11_CREATE_DEVICE_BGRA_SUPPORT;
    constexpr UINT VIDEO = D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
    auto hardware = make_device(D3D_DRIVER_TYPE_HARDWARE, BGRA | VIDEO);
    if (hardware) {
        return hardware;
    }
    for (const UINT flags : {BGRA | VIDEO, BGRA}) {
        if (auto warp = make_device(D3D_DRIVER_TYPE_WARP, flags)) {
            return warp;
        }
    }
    return hardware;
}

}  // namespace lumivane
