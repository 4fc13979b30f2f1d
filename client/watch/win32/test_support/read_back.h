// What a Direct3D 11 surface holds, read back through a staging copy: the Windows drawing tests
// look at the presenter's back buffer just before it is shown.
#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/watch/test_support/quadrant_picture.h"

namespace lumivane::test {

struct Shown {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;  // rows from the top, no padding
    Rgb at(int x, int y) const {
        const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
        return {p[2], p[1], p[0]};
    }
};

// A BGRA texture's first slice; empty when it cannot be read.
inline Shown read_back(ID3D11Device& device, ID3D11DeviceContext& context,
                       ID3D11Texture2D& texture) {
    D3D11_TEXTURE2D_DESC desc{};
    texture.GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    desc.ArraySize = 1;
    desc.MipLevels = 1;
    Microsoft::WRL::ComPtr<ID3D11Texture2D> staging;
    Shown shown;
    if (FAILED(device.CreateTexture2D(&desc, nullptr, &staging))) {
        return shown;
    }
    context.CopySubresourceRegion(staging.Get(), 0, 0, 0, 0, &texture, 0, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(context.Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) {
        return shown;
    }
    shown.width = desc.Width;
    shown.height = desc.Height;
    shown.bgra.resize(size_t{desc.Width} * desc.Height * 4);
    for (UINT y = 0; y < desc.Height; ++y) {
        std::memcpy(&shown.bgra[size_t{y} * desc.Width * 4],
                    static_cast<const uint8_t*>(mapped.pData) + size_t{y} * mapped.RowPitch,
                    size_t{desc.Width} * 4);
    }
    context.Unmap(staging.Get(), 0);
    return shown;
}

}  // namespace lumivane::test
