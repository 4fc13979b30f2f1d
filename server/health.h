// The admin port's pages: /metrics for Prometheus, /livez and /readyz for health checks.
#pragma once

#include <cstdint>
#include <optional>

#include "server/admin.h"
#include "server/relay.h"

namespace lumivane::relay {

struct ReadinessLimits {
    std::uint64_t max_sessions = 0;
    std::optional<std::uint64_t> max_resident_bytes;
};

// /livez answers 200 whenever the event loop runs (the answer comes from it). /readyz answers 200
// while the relay takes new Sessions, and 503 naming why while it drains, cannot reach its
// cluster's directory, holds its maximum of Sessions or is over its memory budget. `relay` must
// outlive the handler.
AdminHandler relay_admin_handler(const Relay& relay, ReadinessLimits limits);

}  // namespace lumivane::relay
