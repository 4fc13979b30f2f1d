// The operating system's screen-capture service as the Windows capture uses it: a capture item for
// a Source, a frame pool that fills Direct3D textures, and the session that runs them. The real one
// is Windows.Graphics.Capture (wgc_service.h); tests drive the capture through fakes of this edge,
// since Wine has no capture service. Every call returns the system's HRESULT.
#pragma once

#include <d3d11.h>
#include <windows.h>
#include <wrl/client.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "base/result.h"
#include "client/capture/source.h"
#include "client/pacing/pacer.h"  // PixelSize

namespace lumivane {

// One frame taken from the pool. Destroying it closes it: its buffer goes back to the pool.
class PoolFrame {
  public:
    virtual ~PoolFrame() = default;
    // The frame's Direct3D surface as a texture (BGRA), never null on success.
    virtual HRESULT texture(Microsoft::WRL::ComPtr<ID3D11Texture2D>* texture) = 0;
    // When the system composed the picture, in 100-ns units of the performance counter.
    virtual HRESULT system_relative_time(int64_t* time) = 0;
    // The Source's size at that moment; it can differ from the texture's while the pool has
    // buffers of the previous size.
    virtual HRESULT content_size(int32_t* width, int32_t* height) = 0;
};

class CaptureSession {
  public:
    virtual ~CaptureSession() = default;
    virtual HRESULT set_cursor_capture_enabled(bool enabled) = 0;
    virtual HRESULT set_border_required(bool required) = 0;
    // 100-ns units; older systems lack the property and fail.
    virtual HRESULT set_min_update_interval(int64_t interval) = 0;
    virtual HRESULT start() = 0;
    virtual void close() = 0;  // failures ignored
};

class CaptureItem {
  public:
    virtual ~CaptureItem() = default;
    virtual HRESULT size(int32_t* width, int32_t* height) = 0;
    // `closed` runs on a system thread when the window is destroyed or the monitor goes away.
    virtual HRESULT add_closed_handler(std::function<void()> closed) = 0;
};

// A free-threaded pool of BGRA frames on the capture's device.
class CapturePool {
  public:
    virtual ~CapturePool() = default;
    // `arrived` runs on a system thread for each new frame; its failure goes back to the system.
    virtual HRESULT add_frame_arrived_handler(std::function<HRESULT()> arrived) = 0;
    // Null in `frame` when none is waiting.
    virtual HRESULT try_get_next_frame(std::unique_ptr<PoolFrame>* frame) = 0;
    // The same device, pixel format and buffer count, buffers of `size`.
    virtual HRESULT recreate(PixelSize size) = 0;
    virtual HRESULT create_session(CaptureItem& item, std::unique_ptr<CaptureSession>* session) = 0;
    virtual void close() = 0;  // failures ignored
};

class CaptureService {
  public:
    virtual ~CaptureService() = default;
    // An item of a monitor (its HMONITOR) or a window (its HWND).
    virtual HRESULT create_item(SourceId source, std::unique_ptr<CaptureItem>* item) = 0;
    // Asks for capture without the yellow border and waits for the answer: the access status
    // (AppCapabilityAccessStatus, 1 when allowed) in `status`.
    virtual HRESULT request_borderless_access(int32_t* status) = 0;
    // A free-threaded pool of `buffers` frames of `size` on `device`, which it wraps as the
    // runtime's Direct3D device.
    virtual HRESULT create_frame_pool(ID3D11Device& device, int32_t buffers, PixelSize size,
                                      std::unique_ptr<CapturePool>* pool) = 0;
};

}  // namespace lumivane
