#include "client/capture/platform_sources.h"

#include "client/capture/win32/win32_sources.h"

namespace lumivane {

std::unique_ptr<SourceEnumerator> make_source_enumerator() {
    return std::make_unique<Win32SourceEnumerator>();
}

}  // namespace lumivane
