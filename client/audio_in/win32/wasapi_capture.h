// Sound capture through WASAPI: the default microphone in shared mode, and process loopback of a
// process tree (include) or of everything but one (exclude), which Windows itself keeps on the
// tree. Every open source has its own event, and the system waits on all of them at once.
#pragma once

#include <functional>

#include "base/win32/wasapi.h"
#include "client/audio_in/capture.h"

namespace lumivane {

// The uninitialised audio client for a microphone or process-loopback spec.
using AudioClientActivator =
    std::function<Result<Microsoft::WRL::ComPtr<IAudioClient>>(const AudioSourceSpec&)>;

// The WASAPI capture system; it joins the calling thread to COM's multithreaded apartment for
// its life. Tests pass their own clients for what Wine cannot play the part of.
CaptureSystemFactory wasapi_capture(AudioClientActivator activate = {});

}  // namespace lumivane
