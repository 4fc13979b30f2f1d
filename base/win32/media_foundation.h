// Media Foundation's platform, started for as long as a transform of ours lives (MFStartup and
// MFShutdown are counted by the system), and the small helpers every transform of ours needs.
#pragma once

#include <windows.h>
// clang-format off: the Media Foundation headers need the COM basics first.
#include <mfapi.h>
#include <mfidl.h>
// clang-format on
#include <wrl/client.h>

#include <cstdint>
#include <vector>

#include "base/result.h"

namespace lumivane {

class MediaFoundation {
  public:
    MediaFoundation() = default;
    ~MediaFoundation();
    MediaFoundation(const MediaFoundation&) = delete;
    MediaFoundation& operator=(const MediaFoundation&) = delete;

    // MFStartup (lite: no sockets or file schemes); once.
    Status start();

  private:
    bool started_ = false;
};

// A sample holding one memory buffer of `bytes` bytes (current length 0), for a transform that
// does not provide its own output samples.
Result<Microsoft::WRL::ComPtr<IMFSample>> memory_sample(DWORD bytes);

// The bytes of a sample's buffers (their current lengths), made contiguous.
Result<std::vector<uint8_t>> sample_bytes(IMFSample* sample);

}  // namespace lumivane
