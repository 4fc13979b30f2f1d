#include "base/os_error.h"

#include <string.h>

namespace lumivane {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); accept either.
[[maybe_unused]] const char* message_of(const char* text, const char*) {
    return text;
}
[[maybe_unused]] const char* message_of(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256] = {};
    const char* message = message_of(strerror_r(error_number, buffer, sizeof buffer), buffer);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace lumivane
