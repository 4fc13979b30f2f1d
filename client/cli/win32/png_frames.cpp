// PNG files through the Windows Imaging Component, from pictures in system memory converted on the
// CPU: the companion tool decodes without a GPU.
#include "client/cli/png_frames.h"

#include <wincodec.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/win32/hresult.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

uint8_t clamp_byte(int value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// BT.709 YCbCr to BGR rows in 16.16 fixed point, limited range (16-235, 16-240) unless the
// stream says full range.
std::vector<uint8_t> to_bgr(const DecodedPicture& picture, int width, int height) {
    const bool full = picture.full_range;
    const int luma = full ? 65536 : 76309;       // 255 / 219
    const int cr_to_r = full ? 103206 : 117489;  // 1.5748 (× 255 / 224)
    const int cb_to_g = full ? 12275 : 13974;    // 0.1873
    const int cr_to_g = full ? 30677 : 34923;    // 0.4681
    const int cb_to_b = full ? 121609 : 138438;  // 1.8556
    const int black = full ? 0 : 16;
    std::vector<uint8_t> bgr(std::size_t(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        const int y_row = picture.crop.top + row;
        const int c_row = y_row / 2;
        const uint8_t* y = picture.planes[0].data + std::size_t(picture.planes[0].stride) * y_row;
        const uint8_t* c1 = picture.planes[1].data + std::size_t(picture.planes[1].stride) * c_row;
        const uint8_t* c2 =
            picture.format == PictureFormat::YUV420P
                ? picture.planes[2].data + std::size_t(picture.planes[2].stride) * c_row
                : nullptr;
        uint8_t* out = bgr.data() + std::size_t(row) * width * 3;
        for (int column = 0; column < width; ++column) {
            const int x = picture.crop.left + column;
            const int cb = (c2 ? c1[x / 2] : c1[x / 2 * 2]) - 128;
            const int cr = (c2 ? c2[x / 2] : c1[x / 2 * 2 + 1]) - 128;
            const int l = (y[x] - black) * luma + 32768;
            out[3 * column + 0] = clamp_byte((l + cb_to_b * cb) >> 16);
            out[3 * column + 1] = clamp_byte((l - cb_to_g * cb - cr_to_g * cr) >> 16);
            out[3 * column + 2] = clamp_byte((l + cr_to_r * cr) >> 16);
        }
    }
    return bgr;
}

}  // namespace

Status write_png(const DecodedPicture& picture, const std::string& path) {
    const int width = picture.crop.width(), height = picture.crop.height();
    if (width <= 0 || height <= 0) {
        return fail("the picture is empty");
    }
    if (picture.planes[0].data == nullptr || picture.crop.left < 0 || picture.crop.top < 0 ||
        uint32_t(picture.crop.right) > picture.width ||
        uint32_t(picture.crop.bottom) > picture.height) {
        return fail("the picture is not in memory or its visible part lies outside it");
    }
    const std::vector<uint8_t> bgr = to_bgr(picture, width, height);

    // WIC needs COM on this thread; a thread already in an apartment keeps it.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Status written = [&]() -> Status {
        ComPtr<IWICImagingFactory> factory;
        ComPtr<IWICStream> stream;
        ComPtr<IWICBitmapEncoder> encoder;
        ComPtr<IWICBitmapFrameEncode> frame;
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(&factory));
        if (SUCCEEDED(hr))
            hr = factory->CreateStream(&stream);
        if (SUCCEEDED(hr)) {
            hr = stream->InitializeFromFilename(wide_from_utf8(path).c_str(), GENERIC_WRITE);
        }
        if (SUCCEEDED(hr))
            hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder);
        if (SUCCEEDED(hr))
            hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache);
        if (SUCCEEDED(hr))
            hr = encoder->CreateNewFrame(&frame, nullptr);
        if (SUCCEEDED(hr))
            hr = frame->Initialize(nullptr);
        if (SUCCEEDED(hr))
            hr = frame->SetSize(UINT(width), UINT(height));
        if (SUCCEEDED(hr))
            hr = frame->SetPixelFormat(&format);
        if (SUCCEEDED(hr) && format != GUID_WICPixelFormat24bppBGR)
            hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (SUCCEEDED(hr)) {
            hr = frame->WritePixels(UINT(height), UINT(width) * 3, UINT(bgr.size()),
                                    const_cast<BYTE*>(bgr.data()));
        }
        if (SUCCEEDED(hr))
            hr = frame->Commit();
        if (SUCCEEDED(hr))
            hr = encoder->Commit();
        if (FAILED(hr)) {
            return fail(path + ": " + hresult_text(hr));
        }
        return {};
    }();
    if (SUCCEEDED(com)) {
        CoUninitialize();
    }
    return written;
}

}  // namespace lumivane
