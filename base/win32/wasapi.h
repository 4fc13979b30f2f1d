// What every WASAPI stream of ours shares: the shared-mode, event-driven settings, and the
// audio client of the default endpoint for the console role.
#pragma once

#include <windows.h>
// clang-format off: the audio headers need the COM basics first.
#include <audioclient.h>
#include <mmdeviceapi.h>
// clang-format on
#include <wrl/client.h>

#include "base/result.h"

namespace lumivane {

// 30 ms in 100-ns units: enough for a late wake-up of the thread, little enough for latency.
constexpr REFERENCE_TIME WASAPI_BUFFER_DURATION = 300'000;
// Windows converts our fixed format to and from the endpoint's own.
constexpr DWORD WASAPI_STREAM_FLAGS = AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                      AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;

// An inactive IAudioClient on the default render or capture endpoint; the error is the
// HRESULT's text.
Result<Microsoft::WRL::ComPtr<IAudioClient>> default_endpoint_client(EDataFlow flow);

}  // namespace lumivane
