// A stand-in for the capture service, since Wine has none: it records every call in order, fails
// the step it is told to, and lets a test deliver frames (real Direct3D textures on the capture's
// own device) and close the Source, from whichever thread the test likes.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/capture/win32/capture_service.h"

namespace lumivane::test {

// What the fakes share with the test, which keeps it after the fakes went into the capture.
struct FakeCaptureWorld {
    // Configuration.
    std::string fail_at;               // a call name of the log below, failing with E_FAIL
    HRESULT next_frame_result = S_OK;  // of try_get_next_frame
    int32_t item_width = 640, item_height = 360;
    int32_t access_status = 1;  // allowed; 2 is denied by the user
    bool has_min_update_interval = true;

    // What happened.
    std::mutex mutex;
    std::vector<std::string> log;
    int live = 0;  // fake objects not yet destroyed
    std::function<HRESULT()> frame_arrived;
    std::function<void()> closed;
    Microsoft::WRL::ComPtr<ID3D11Device> device;

    struct Frame {
        Microsoft::WRL::ComPtr<ID3D11Texture2D> texture;  // null: reading it fails
        int64_t time = 0;
        int32_t content_width = 0, content_height = 0;
    };
    std::deque<Frame> frames;  // waiting in the pool

    HRESULT call(const std::string& name) {
        std::lock_guard lock(mutex);
        log.push_back(name);
        return name == fail_at ? E_FAIL : S_OK;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return log;
    }
    int alive() {
        std::lock_guard lock(mutex);
        return live;
    }
    void made() {
        std::lock_guard lock(mutex);
        ++live;
    }
    void gone(const std::string& what) {
        std::lock_guard lock(mutex);
        --live;
        log.push_back(what);
    }

    // A frame of `width` × `height` pixels, all of `bgra`, of a Source that was then
    // `content_width` × `content_height`, waiting in the pool.
    void add_frame(uint32_t width, uint32_t height, uint32_t bgra, int32_t content_width,
                   int32_t content_height, int64_t time) {
        std::vector<uint32_t> pixels(size_t{width} * height, bgra);
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = width;
        desc.Height = height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        const D3D11_SUBRESOURCE_DATA data{pixels.data(), width * 4, 0};
        Frame frame;
        ASSERT_NE(device, nullptr) << "the frame pool was not made";
        ASSERT_HRESULT_SUCCEEDED(device->CreateTexture2D(&desc, &data, &frame.texture));
        frame.time = time;
        frame.content_width = content_width;
        frame.content_height = content_height;
        std::lock_guard lock(mutex);
        frames.push_back(std::move(frame));
    }
    void add_unreadable_frame() {
        std::lock_guard lock(mutex);
        frames.push_back(Frame{nullptr, 0, 1, 1});
    }

    // Runs the pool's handler as the system would, on this thread.
    HRESULT arrive() {
        std::function<HRESULT()> handler;
        {
            std::lock_guard lock(mutex);
            handler = frame_arrived;
        }
        return handler ? handler() : E_UNEXPECTED;
    }
    void close_source() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            handler = closed;
        }
        if (handler) {
            handler();
        }
    }
};

class FakePoolFrame final : public PoolFrame {
  public:
    FakePoolFrame(std::shared_ptr<FakeCaptureWorld> world, FakeCaptureWorld::Frame frame)
        : world_(std::move(world)), frame_(std::move(frame)) {
        world_->made();
    }
    ~FakePoolFrame() override { world_->gone("frame.close"); }

    HRESULT texture(Microsoft::WRL::ComPtr<ID3D11Texture2D>* texture) override {
        *texture = frame_.texture;
        return frame_.texture ? S_OK : E_FAIL;
    }
    HRESULT system_relative_time(int64_t* time) override {
        *time = frame_.time;
        return S_OK;
    }
    HRESULT content_size(int32_t* width, int32_t* height) override {
        *width = frame_.content_width;
        *height = frame_.content_height;
        return S_OK;
    }

  private:
    std::shared_ptr<FakeCaptureWorld> world_;
    FakeCaptureWorld::Frame frame_;
};

class FakeCaptureSession final : public CaptureSession {
  public:
    explicit FakeCaptureSession(std::shared_ptr<FakeCaptureWorld> world)
        : world_(std::move(world)) {
        world_->made();
    }
    ~FakeCaptureSession() override { world_->gone("session.release"); }

    HRESULT set_cursor_capture_enabled(bool enabled) override {
        return world_->call(enabled ? "cursor on" : "cursor off");
    }
    HRESULT set_border_required(bool required) override {
        return world_->call(required ? "border on" : "border off");
    }
    HRESULT set_min_update_interval(int64_t interval) override {
        const HRESULT hr = world_->call("interval " + std::to_string(interval));
        return world_->has_min_update_interval ? hr : E_NOINTERFACE;
    }
    HRESULT start() override { return world_->call("start"); }
    void close() override { (void)world_->call("session.close"); }

  private:
    std::shared_ptr<FakeCaptureWorld> world_;
};

class FakeCaptureItem final : public CaptureItem {
  public:
    explicit FakeCaptureItem(std::shared_ptr<FakeCaptureWorld> world) : world_(std::move(world)) {
        world_->made();
    }
    ~FakeCaptureItem() override { world_->gone("item.release"); }

    HRESULT size(int32_t* width, int32_t* height) override {
        *width = world_->item_width;
        *height = world_->item_height;
        return world_->call("size");
    }
    HRESULT add_closed_handler(std::function<void()> closed) override {
        const HRESULT hr = world_->call("closed handler");
        std::lock_guard lock(world_->mutex);
        world_->closed = std::move(closed);
        return hr;
    }

  private:
    std::shared_ptr<FakeCaptureWorld> world_;
};

class FakeCapturePool final : public CapturePool {
  public:
    explicit FakeCapturePool(std::shared_ptr<FakeCaptureWorld> world) : world_(std::move(world)) {
        world_->made();
    }
    ~FakeCapturePool() override { world_->gone("pool.release"); }

    HRESULT add_frame_arrived_handler(std::function<HRESULT()> arrived) override {
        const HRESULT hr = world_->call("frame handler");
        std::lock_guard lock(world_->mutex);
        world_->frame_arrived = std::move(arrived);
        return hr;
    }
    HRESULT try_get_next_frame(std::unique_ptr<PoolFrame>* frame) override {
        frame->reset();
        std::optional<FakeCaptureWorld::Frame> next;
        {
            std::lock_guard lock(world_->mutex);
            if (FAILED(world_->next_frame_result)) {
                return world_->next_frame_result;
            }
            if (!world_->frames.empty()) {
                next = std::move(world_->frames.front());
                world_->frames.pop_front();
            }
        }
        if (next) {
            *frame = std::make_unique<FakePoolFrame>(world_, std::move(*next));
        }
        return S_OK;
    }
    HRESULT recreate(PixelSize size) override {
        return world_->call("recreate " + std::to_string(size.width) + "x" +
                            std::to_string(size.height));
    }
    HRESULT create_session(CaptureItem&, std::unique_ptr<CaptureSession>* session) override {
        const HRESULT hr = world_->call("session");
        if (SUCCEEDED(hr)) {
            *session = std::make_unique<FakeCaptureSession>(world_);
        }
        return hr;
    }
    void close() override { (void)world_->call("pool.close"); }

  private:
    std::shared_ptr<FakeCaptureWorld> world_;
};

class FakeCaptureService final : public CaptureService {
  public:
    explicit FakeCaptureService(std::shared_ptr<FakeCaptureWorld> world)
        : world_(std::move(world)) {}

    HRESULT create_item(SourceId source, std::unique_ptr<CaptureItem>* item) override {
        const HRESULT hr =
            world_->call(std::string(source.kind == SourceKind::Monitor ? "monitor " : "window ") +
                         std::to_string(source.handle));
        if (SUCCEEDED(hr)) {
            *item = std::make_unique<FakeCaptureItem>(world_);
        }
        return hr;
    }
    HRESULT request_borderless_access(int32_t* status) override {
        *status = world_->access_status;
        return world_->call("access");
    }
    HRESULT create_frame_pool(ID3D11Device& device, int32_t buffers, PixelSize size,
                              std::unique_ptr<CapturePool>* pool) override {
        const HRESULT hr =
            world_->call("pool " + std::to_string(buffers) + " " + std::to_string(size.width) +
                         "x" + std::to_string(size.height));
        {
            std::lock_guard lock(world_->mutex);
            world_->device = &device;
        }
        if (SUCCEEDED(hr)) {
            *pool = std::make_unique<FakeCapturePool>(world_);
        }
        return hr;
    }

  private:
    std::shared_ptr<FakeCaptureWorld> world_;
};

}  // namespace lumivane::test
