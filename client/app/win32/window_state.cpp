#include "client/app/window_state.h"

#include <windows.h>

namespace lumivane {

bool window_minimised(uint64_t window) {
    return ::IsIconic(reinterpret_cast<HWND>(static_cast<uintptr_t>(window))) != 0;
}

}  // namespace lumivane
