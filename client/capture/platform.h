// The desktop backend of this build, chosen here and nowhere else: X11 on Linux. Both objects
// talk to the display named by $DISPLAY.
#pragma once

#include <memory>

#include "client/capture/capture.h"
#include "client/capture/source.h"

namespace lumivane {

std::unique_ptr<SourceEnumerator> make_source_enumerator();
std::unique_ptr<ScreenCapturer> make_screen_capturer();

}  // namespace lumivane
