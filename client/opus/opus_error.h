// libopus error codes as the user reads them.
#pragma once

#include <string>

namespace lumivane {

// "invalid argument (-1)" and so on for libopus's error codes; "unknown error" for other values.
std::string opus_error_text(int code);

}  // namespace lumivane
