// Sound capture through WASAPI: the default microphone in shared mode, and process loopback of a
// process tree (include) or of everything but one (exclude), which Windows itself keeps on the
// tree. Every open source has its own event, and the system waits on all of them at once.
#pragma once

#include "client/audio_in/capture.h"

namespace lumivane {

// The WASAPI capture system; it joins the calling thread to COM's multithreaded apartment for
// its life.
CaptureSystemFactory wasapi_capture();

}  // namespace lumivane
