// A request to the relay's admin port, as read from its request line. Parsing only, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lumivane::relay {

struct AdminRequest {
    std::string method;
    std::string path;  // without the query string
};

// The request line of a complete request head (everything before the blank line). Fails with the
// reason for a 400 answer.
Result<AdminRequest> parse_admin_request(std::string_view head);

}  // namespace lumivane::relay
