// The OS error text users see for a failed file or process call: the system's message, then the
// code.
#pragma once

#include <string>

namespace lumivane {

// "<strerror text> (os error <code>)", for example "Permission denied (os error 13)".
std::string os_error_text(int error_number);

}  // namespace lumivane
