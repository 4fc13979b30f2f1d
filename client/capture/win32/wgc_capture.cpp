#include "client/capture/win32/wgc_capture.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/win32/hresult.h"
#include "client/gpu/win32/gpu_device.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// A Source that cannot be captured, with the system's reason.
Status capture_check(HRESULT hr) {
    if (SUCCEEDED(hr)) {
        return {};
    }
    return fail("Windows cannot capture this Source: " + hresult_text(hr));
}

// Staging textures the CPU reads frames from, shared by a capture and the frames it handed out
// (which may outlive it). The Host video thread keeps two frames (the one waiting for the encoder
// and the last one encoded) and a few more may wait in its queue; with every texture out, new
// frames wait in the capture pool until one comes back.
class StagingPool {
  public:
    static constexpr size_t kMaxTextures = 4;

    explicit StagingPool(GpuDevice gpu) : gpu_(std::move(gpu)) {}

    const GpuDevice& gpu() const { return gpu_; }

    bool has_room() {
        std::lock_guard lock(mutex_);
        return out_ < kMaxTextures;
    }

    // A texture of `size`; an error when none can be made.
    Result<ComPtr<ID3D11Texture2D>> acquire(PixelSize size) {
        std::lock_guard lock(mutex_);
        if (out_ >= kMaxTextures) {
            return fail("Every captured frame is still in use");
        }
        ComPtr<ID3D11Texture2D> texture;
        while (!free_.empty() && !texture) {
            D3D11_TEXTURE2D_DESC desc{};
            free_.back()->GetDesc(&desc);
            if (desc.Width == size.width && desc.Height == size.height) {
                texture = free_.back();
            }
            free_.pop_back();  // one of another size is of no more use
        }
        if (!texture) {
            D3D11_TEXTURE2D_DESC desc{};
            desc.Width = size.width;
            desc.Height = size.height;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
            desc.SampleDesc.Count = 1;
            desc.Usage = D3D11_USAGE_STAGING;
            desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            if (auto made = check(gpu_.device->CreateTexture2D(&desc, nullptr, &texture)); !made) {
                return fail(std::move(made).error());
            }
        }
        ++out_;
        return texture;
    }

    // From any thread; runs the hook (the capture taking a frame that waited for room).
    void give_back(ComPtr<ID3D11Texture2D> texture) {
        std::function<void()> returned;
        {
            std::lock_guard lock(mutex_);
            --out_;
            if (texture) {
                free_.push_back(std::move(texture));
            }
            returned = returned_;
        }
        if (returned) {
            returned();
        }
    }

    void set_returned_hook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        returned_ = std::move(hook);
    }

  private:
    const GpuDevice gpu_;
    std::mutex mutex_;
    std::vector<ComPtr<ID3D11Texture2D>> free_;
    size_t out_ = 0;
    std::function<void()> returned_;
};

// A frame's pixels: a mapped staging texture.
class StagedMemory final : public FrameMemory {
  public:
    StagedMemory(std::shared_ptr<StagingPool> pool, ComPtr<ID3D11Texture2D> texture)
        : pool_(std::move(pool)), texture_(std::move(texture)) {}
    ~StagedMemory() override {
        pool_->gpu().context->Unmap(texture_.Get(), 0);
        pool_->give_back(std::move(texture_));
    }

  private:
    std::shared_ptr<StagingPool> pool_;
    ComPtr<ID3D11Texture2D> texture_;
};

class WgcCapture;

// What the service's handlers reach the capture through: they run on system threads and may
// still come after the capture closed, when `capture` is null. Recursive, because dropping a
// frame inside the handler (a send that failed) gives a staging texture back, which may run the
// handler again on the same thread.
struct HandlerGate {
    std::recursive_mutex mutex;
    WgcCapture* capture = nullptr;
    bool in_frame_handler = false;
};

class WgcCapture final : public Capture {
  public:
    WgcCapture(uint64_t generation, CaptureCallback callback)
        : generation_(generation),
          callback_(std::move(callback)),
          gate_(std::make_shared<HandlerGate>()) {
        gate_->capture = this;
    }

    // Closes the session, then the pool, then releases the item and the device; no handler
    // runs afterwards and no message is sent.
    ~WgcCapture() override {
        {
            std::lock_guard lock(gate_->mutex);
            gate_->capture = nullptr;
        }
        if (staging_) {
            staging_->set_returned_hook(nullptr);
        }
        if (session_) {
            session_->close();
        }
        if (pool_) {
            pool_->close();
        }
        session_.reset();
        pool_.reset();
        item_.reset();
    }

    Result<PixelSize> open(CaptureService& service, SourceId source, uint32_t frame_rate) {
        if (auto made = capture_check(service.create_item(source, &item_)); !made) {
            return fail(std::move(made).error());
        }
        if (!item_) {
            return fail("Windows cannot capture this Source: " + hresult_text(E_POINTER));
        }
        int32_t width = 0, height = 0;
        if (auto sized = capture_check(item_->size(&width, &height)); !sized) {
            return fail(std::move(sized).error());
        }
        const PixelSize size{static_cast<uint32_t>(std::max(width, 0)),
                             static_cast<uint32_t>(std::max(height, 0))};
        // A refusal only keeps the border: the status is not looked at.
        int32_t access = 0;
        if (auto asked = capture_check(service.request_borderless_access(&access)); !asked) {
            return fail(std::move(asked).error());
        }
        auto gpu = create_gpu_device();
        if (!gpu) {
            return fail(std::move(gpu).error());
        }
        staging_ = std::make_shared<StagingPool>(*gpu);
        if (auto made = capture_check(
                service.create_frame_pool(*gpu->device.Get(), CAPTURE_POOL_BUFFERS, size, &pool_));
            !made) {
            return fail(std::move(made).error());
        }
        if (!pool_) {
            return fail("Windows cannot capture this Source: " + hresult_text(E_POINTER));
        }
        pool_size_ = size;
        if (auto added = capture_check(
                pool_->add_frame_arrived_handler([gate = gate_] { return frame_handler(*gate); }));
            !added) {
            return fail(std::move(added).error());
        }
        if (auto added = capture_check(item_->add_closed_handler([gate = gate_] {
                std::lock_guard lock(gate->mutex);
                if (gate->capture) {
                    gate->capture->send(SourceClosed{gate->capture->generation_});
                }
            }));
            !added) {
            return fail(std::move(added).error());
        }
        if (auto made = capture_check(pool_->create_session(*item_, &session_)); !made) {
            return fail(std::move(made).error());
        }
        if (!session_) {
            return fail("Windows cannot capture this Source: " + hresult_text(E_POINTER));
        }
        Status set = capture_check(session_->set_cursor_capture_enabled(true));
        if (set) {
            set = capture_check(session_->set_border_required(false));
        }
        if (!set) {
            return fail(std::move(set).error());
        }
        // Older systems lack the property and capture at the service's own rate.
        (void)session_->set_min_update_interval(10'000'000 / std::max<uint32_t>(frame_rate, 1));
        staging_->set_returned_hook([gate = gate_] { frame_handler(*gate); });
        if (auto started = capture_check(session_->start()); !started) {
            return fail(std::move(started).error());
        }
        return size;
    }

  private:
    static HRESULT frame_handler(HandlerGate& gate) {
        std::lock_guard lock(gate.mutex);
        if (!gate.capture || gate.in_frame_handler) {
            return S_OK;
        }
        gate.in_frame_handler = true;
        const HRESULT hr = gate.capture->take_frame();
        gate.in_frame_handler = false;
        return hr;
    }

    // One frame from the pool, copied and sent; a failure of the pool itself goes back to the
    // system, any later one ends the capture.
    HRESULT take_frame() {
        if (!staging_->has_room()) {
            return S_OK;  // it waits in the pool; a returned texture runs this again
        }
        std::unique_ptr<PoolFrame> frame;
        if (const HRESULT hr = pool_->try_get_next_frame(&frame); FAILED(hr)) {
            return hr;
        }
        if (!frame) {
            return S_OK;
        }
        auto copied = copy(*frame);
        frame.reset();  // the copy is ours: the pool gets its buffer back at once
        if (!copied) {
            send(CaptureFailed{generation_, std::move(copied).error()});
            return S_OK;
        }
        const PixelSize content = copied->content_size;
        send(std::move(*copied));
        // Buffers of the new size from now on; until then frames are cut to the old one.
        if (content.width > 0 && content.height > 0 && content != pool_size_) {
            if (auto resized = capture_check(pool_->recreate(content)); !resized) {
                send(CaptureFailed{generation_, std::move(resized).error()});
                return S_OK;
            }
            pool_size_ = content;
        }
        return S_OK;
    }

    Result<CaptureFrame> copy(PoolFrame& frame) {
        ComPtr<ID3D11Texture2D> texture;
        int64_t time = 0;
        int32_t width = 0, height = 0;
        HRESULT hr = frame.texture(&texture);
        if (SUCCEEDED(hr) && !texture) {
            hr = E_POINTER;
        }
        if (SUCCEEDED(hr)) {
            hr = frame.system_relative_time(&time);
        }
        if (SUCCEEDED(hr)) {
            hr = frame.content_size(&width, &height);
        }
        if (auto read = capture_check(hr); !read) {
            return fail(std::move(read).error());
        }
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM) {
            return fail("Windows captured a picture in an unexpected pixel format");
        }
        const PixelSize texture_size{desc.Width, desc.Height};
        auto staging = staging_->acquire(texture_size);
        if (!staging) {
            return fail(std::move(staging).error());
        }
        const GpuDevice& gpu = staging_->gpu();
        gpu.context->CopySubresourceRegion(staging->Get(), 0, 0, 0, 0, texture.Get(), 0, nullptr);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (auto mapped_ok = check(gpu.context->Map(staging->Get(), 0, D3D11_MAP_READ, 0, &mapped));
            !mapped_ok) {
            staging_->give_back(std::move(*staging));
            return fail(std::move(mapped_ok).error());
        }
        CaptureFrame message;
        message.generation = generation_;
        message.frame =
            CapturedFrame(BgraView{static_cast<const uint8_t*>(mapped.pData),
                                   static_cast<int>(mapped.RowPitch), texture_size},
                          std::make_unique<StagedMemory>(staging_, std::move(*staging)));
        message.capture_time = time;
        message.content_size = {static_cast<uint32_t>(std::max(width, 0)),
                                static_cast<uint32_t>(std::max(height, 0))};
        message.texture_size = texture_size;
        return message;
    }

    void send(CaptureMessage message) { callback_(std::move(message)); }

    const uint64_t generation_;
    const CaptureCallback callback_;
    const std::shared_ptr<HandlerGate> gate_;
    std::shared_ptr<StagingPool> staging_;
    std::unique_ptr<CaptureItem> item_;
    std::unique_ptr<CapturePool> pool_;
    std::unique_ptr<CaptureSession> session_;
    PixelSize pool_size_;  // touched by the frame handler only, once open
};

}  // namespace

WgcScreenCapturer::WgcScreenCapturer(std::unique_ptr<CaptureService> service)
    : service_(std::move(service)) {}

Result<OpenedCapture> WgcScreenCapturer::open_capture(SourceId source, uint32_t frame_rate,
                                                      uint64_t generation,
                                                      CaptureCallback callback) {
    auto capture = std::make_unique<WgcCapture>(generation, std::move(callback));
    auto size = capture->open(*service_, source, frame_rate);
    if (!size) {
        return fail(std::move(size).error());  // the capture's destruction releases what was made
    }
    return OpenedCapture{std::move(capture), *size};
}

}  // namespace lumivane
