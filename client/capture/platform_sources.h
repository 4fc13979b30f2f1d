// The desktop's Sources for this process, from the backend its platform chooses (platform.h says
// how on Linux). Declared apart from the screen capturer, which Windows does not have yet.
#pragma once

#include <memory>

#include "client/capture/source.h"

namespace lumivane {

std::unique_ptr<SourceEnumerator> make_source_enumerator();

}  // namespace lumivane
