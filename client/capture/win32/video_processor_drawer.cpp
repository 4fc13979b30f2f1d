#include "client/capture/win32/video_processor_drawer.h"

#include <d3d11_1.h>

#include <cstring>

#include "base/win32/hresult.h"
#include "client/gpu/win32/gpu_device.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// A hint for the processor's set-up only; every picture is drawn when asked.
constexpr UINT kFrameRate = 60;

Status processor_check(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return {};
    }
    return fail("The GPU's video processor cannot convert the picture: " + hresult_text(hr));
}

D3D11_TEXTURE2D_DESC texture_desc(DXGI_FORMAT format, PixelSize size, D3D11_USAGE usage, UINT bind,
                                  UINT cpu_access = 0) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = size.width;
    desc.Height = size.height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = usage;
    desc.BindFlags = bind;
    desc.CPUAccessFlags = cpu_access;
    return desc;
}

class VideoProcessorDrawer final : public PictureDrawer {
  public:
    VideoProcessorDrawer(PixelSize source, PixelSize target) : source_(source), target_(target) {}

    Status open() {
        auto gpu = create_gpu_device();
        if (!gpu) {
            return fail(std::move(gpu).error());
        }
        gpu_ = std::move(*gpu);
        HRESULT hr = gpu_.device.As(&video_device_);
        if (SUCCEEDED(hr)) {
            hr = gpu_.context.As(&video_context_);
        }
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
        content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        content.InputFrameRate = {kFrameRate, 1};
        content.InputWidth = source_.width;
        content.InputHeight = source_.height;
        content.OutputFrameRate = {kFrameRate, 1};
        content.OutputWidth = target_.width;
        content.OutputHeight = target_.height;
        content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
        if (SUCCEEDED(hr)) {
            hr = video_device_->CreateVideoProcessorEnumerator(&content, &enumerator_);
        }
        UINT bgra = 0, nv12 = 0;
        if (SUCCEEDED(hr)) {
            hr = enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &bgra);
        }
        if (SUCCEEDED(hr)) {
            hr = enumerator_->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &nv12);
        }
        if (auto checked = processor_check(hr); !checked) {
            return checked;
        }
        if (!(bgra & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) ||
            !(nv12 & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
            return fail("The GPU's video processor does not convert BGRA to NV12");
        }
        hr = video_device_->CreateVideoProcessor(enumerator_.Get(), 0, &processor_);
        const auto input_desc = texture_desc(DXGI_FORMAT_B8G8R8A8_UNORM, source_,
                                             D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
        const auto output_desc =
            texture_desc(DXGI_FORMAT_NV12, target_, D3D11_USAGE_DEFAULT, D3D11_BIND_RENDER_TARGET);
        const auto read_back_desc =
            texture_desc(DXGI_FORMAT_NV12, target_, D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_READ);
        if (SUCCEEDED(hr)) {
            hr = gpu_.device->CreateTexture2D(&input_desc, nullptr, &input_);
        }
        if (SUCCEEDED(hr)) {
            hr = gpu_.device->CreateTexture2D(&output_desc, nullptr, &output_);
        }
        if (SUCCEEDED(hr)) {
            hr = gpu_.device->CreateTexture2D(&read_back_desc, nullptr, &read_back_);
        }
        D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_view{};
        input_view.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
        if (SUCCEEDED(hr)) {
            hr = video_device_->CreateVideoProcessorInputView(input_.Get(), enumerator_.Get(),
                                                              &input_view, &input_view_);
        }
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC output_view{};
        output_view.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        if (SUCCEEDED(hr)) {
            hr = video_device_->CreateVideoProcessorOutputView(output_.Get(), enumerator_.Get(),
                                                               &output_view, &output_view_);
        }
        if (auto checked = processor_check(hr); !checked) {
            return checked;
        }
        // The whole picture into the whole target; the converter places the target in the frame.
        ID3D11VideoProcessor* processor = processor_.Get();
        const RECT source{0, 0, static_cast<LONG>(source_.width),
                          static_cast<LONG>(source_.height)};
        const RECT whole{0, 0, static_cast<LONG>(target_.width), static_cast<LONG>(target_.height)};
        D3D11_VIDEO_COLOR black{};
        black.RGBA = {0.0f, 0.0f, 0.0f, 1.0f};
        video_context_->VideoProcessorSetStreamFrameFormat(processor, 0,
                                                           D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
        video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
        video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &whole);
        video_context_->VideoProcessorSetOutputTargetRect(processor, TRUE, &whole);
        video_context_->VideoProcessorSetOutputBackgroundColor(processor, FALSE, &black);
        video_context_->VideoProcessorSetStreamColorSpace1(processor, 0,
                                                           DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
        video_context_->VideoProcessorSetOutputColorSpace1(
            processor, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
        video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
        return {};
    }

    Status draw(const uint8_t* source, int stride, const Nv12View& target, uint32_t) override {
        gpu_.context->UpdateSubresource(input_.Get(), 0, nullptr, source, static_cast<UINT>(stride),
                                        0);
        D3D11_VIDEO_PROCESSOR_STREAM stream{};
        stream.Enable = TRUE;
        stream.pInputSurface = input_view_.Get();
        if (auto drawn = processor_check(video_context_->VideoProcessorBlt(
                processor_.Get(), output_view_.Get(), 0, 1, &stream));
            !drawn) {
            return drawn;
        }
        gpu_.context->CopyResource(read_back_.Get(), output_.Get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (auto read =
                processor_check(gpu_.context->Map(read_back_.Get(), 0, D3D11_MAP_READ, 0, &mapped));
            !read) {
            return read;
        }
        // The chroma rows follow the texture's luma rows in a mapped NV12 texture.
        const auto* luma = static_cast<const uint8_t*>(mapped.pData);
        const uint8_t* chroma = luma + size_t{mapped.RowPitch} * target_.height;
        for (uint32_t row = 0; row < target_.height; ++row) {
            std::memcpy(target.y + static_cast<ptrdiff_t>(row) * target.y_stride,
                        luma + size_t{row} * mapped.RowPitch, target_.width);
        }
        for (uint32_t row = 0; row < target_.height / 2; ++row) {
            std::memcpy(target.uv + static_cast<ptrdiff_t>(row) * target.uv_stride,
                        chroma + size_t{row} * mapped.RowPitch, target_.width);
        }
        gpu_.context->Unmap(read_back_.Get(), 0);
        return {};
    }

  private:
    const PixelSize source_;
    const PixelSize target_;
    GpuDevice gpu_;
    ComPtr<ID3D11VideoDevice> video_device_;
    ComPtr<ID3D11VideoContext1> video_context_;
    ComPtr<ID3D11VideoProcessorEnumerator> enumerator_;
    ComPtr<ID3D11VideoProcessor> processor_;
    ComPtr<ID3D11Texture2D> input_;      // the picture, uploaded
    ComPtr<ID3D11Texture2D> output_;     // NV12, drawn by the processor
    ComPtr<ID3D11Texture2D> read_back_;  // NV12, read by the CPU
    ComPtr<ID3D11VideoProcessorInputView> input_view_;
    ComPtr<ID3D11VideoProcessorOutputView> output_view_;
};

}  // namespace

Result<std::unique_ptr<PictureDrawer>> open_video_processor_drawer(PixelSize source,
                                                                   PixelSize target) {
    auto drawer = std::make_unique<VideoProcessorDrawer>(source, target);
    if (auto opened = drawer->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<PictureDrawer>(std::move(drawer));
}

}  // namespace lumivane
