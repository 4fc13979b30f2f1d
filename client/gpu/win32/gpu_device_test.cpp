/*
 * Checks that create_gpu_device returns a device of feature level 11_0 or above whose context has
 * multithread protection turned on, that can create a BGRA render target, and whose recorded
 * adapter LUID matches the adapter DXGI reports for that device.
 */
#include "client/gpu/win32/gpu_device.h"

#include <gtest/gtest.h>

#include <d3d10.h>
#include <dxgi.h>

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// Under Wine this is its CPU-backed device; on a PC, the GPU's or WARP.
TEST(GpuDeviceTest, IsMultithreadProtectedDrawsBgraAndNamesItsAdapter) {
    auto gpu = create_gpu_device();
    ASSERT_TRUE(gpu) << gpu.error();
    EXPECT_GE(gpu->device->GetFeatureLevel(), D3D_FEATURE_LEVEL_11_0);

    ComPtr<ID3D10Multithread> multithread;
    // The context is asked for ID3D10Multithread through COM; without that interface the
    // protection cannot be read, so the test ends here.
    ASSERT_TRUE(SUCCEEDED(gpu->context.As(&multithread)));
    EXPECT_TRUE(multithread->GetMultithreadProtected());

    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = desc.Height = 16;
    desc.MipLevels = desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_RENDER_TARGET;
    ComPtr<ID3D11Texture2D> target;
    EXPECT_TRUE(SUCCEEDED(gpu->device->CreateTexture2D(&desc, nullptr, &target)));

    ComPtr<IDXGIDevice> dxgi;
    ComPtr<IDXGIAdapter> adapter;
    DXGI_ADAPTER_DESC adapter_desc{};
    ASSERT_TRUE(SUCCEEDED(gpu->device.As(&dxgi)));
    ASSERT_TRUE(SUCCEEDED(dxgi->GetAdapter(&adapter)));
    ASSERT_TRUE(SUCCEEDED(adapter->GetDesc(&adapter_desc)));
    // LUID is a plain Windows struct with no equality operator, so its two halves are compared one
    // by one.
    EXPECT_EQ(gpu->adapter_luid.LowPart, adapter_desc.AdapterLuid.LowPart);
    EXPECT_EQ(gpu->adapter_luid.HighPart, adapter_desc.AdapterLuid.HighPart);
}

}  // namespace
}  // namespace lumivane
