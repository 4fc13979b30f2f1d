#include "client/clock/clock.h"

#include <windows.h>

namespace lumivane {
namespace {

int64_t counter_frequency() {
    LARGE_INTEGER frequency{};
    // Fixed at boot and never fails on Windows XP or later.
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

}  // namespace

int64_t now_100ns() {
    static const int64_t frequency = counter_frequency();
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    // Whole seconds and the remainder apart, so that the product cannot overflow.
    const int64_t seconds = count.QuadPart / frequency;
    const int64_t rest = count.QuadPart % frequency;
    return seconds * 10'000'000 + rest * 10'000'000 / frequency;
}

}  // namespace lumivane
