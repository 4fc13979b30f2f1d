#include "base/os_error.h"

#include <string.h>

namespace lumivane {

std::string os_error_text(int error_number) {
    char buffer[256] = {};
    // The C runtime's reentrant form; it writes "Unknown error" for codes it does not know.
    strerror_s(buffer, sizeof buffer, error_number);
    return std::string(buffer) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace lumivane
