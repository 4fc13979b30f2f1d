// The capture service of Windows 10 (version 1903 and later) and 11: Windows.Graphics.Capture,
// called through its Windows Runtime interfaces. Its objects are free-threaded and live in the
// multithreaded apartment, which the service keeps alive while it exists, so that its callers need
// no apartment of their own (the Host video thread is a plain thread). Where the runtime or the
// capture classes are missing (Wine, older systems), creating an item fails with the system's
// message.
#pragma once

#include <windows.h>

#include "client/capture/win32/capture_service.h"

namespace lumivane {

class WgcService final : public CaptureService {
  public:
    WgcService();
    ~WgcService() override;
    WgcService(const WgcService&) = delete;
    WgcService& operator=(const WgcService&) = delete;

    HRESULT create_item(SourceId source, std::unique_ptr<CaptureItem>* item) override;
    HRESULT request_borderless_access(int32_t* status) override;
    HRESULT create_frame_pool(ID3D11Device& device, int32_t buffers, PixelSize size,
                              std::unique_ptr<CapturePool>* pool) override;

  private:
    CO_MTA_USAGE_COOKIE mta_cookie_{};
    bool mta_ = false;
};

}  // namespace lumivane
