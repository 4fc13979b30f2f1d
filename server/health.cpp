/*
 * Builds the admin port's request handler: /metrics renders the relay's counters and gauges with
 * resident memory, /livez always answers ok, and /readyz checks draining, the directory's reach,
 * the Session count and memory in that order, naming the first that fails.
 */
#include "server/health.h"

namespace lumivane::relay {

AdminHandler relay_admin_handler(const Relay& relay, ReadinessLimits limits) {
    return [&relay, limits](const AdminRequest& request) -> AdminResponse {
        if (request.path == "/metrics") {
            return {200, "text/plain; version=0.0.4; charset=utf-8",
                    render_metrics(relay.metrics(), relay.session_gauges(), resident_bytes())};
        }
        if (request.path == "/livez") {
            return {200, "text/plain; charset=utf-8", "ok\n"};
        }
        if (request.path == "/readyz") {
            if (relay.draining()) {
                return {503, "text/plain; charset=utf-8", "draining\n"};
            }
            const SessionGauges gauges = relay.session_gauges();
            // A node cut off from its cluster's directory can start no Session and join none of
            // another node's: new clients are better served elsewhere.
            if (gauges.cluster && !gauges.cluster->directory_connected) {
                return {503, "text/plain; charset=utf-8", "cannot reach the cluster's directory\n"};
            }
            // The limit is inclusive: a node holding exactly max_sessions Sessions already answers
            // 503.
            if (gauges.sessions >= limits.max_sessions) {
                return {503, "text/plain; charset=utf-8", "at its maximum of Sessions\n"};
            }
            // An unset budget skips this check; resident memory is measured afresh for each
            // request.
            if (limits.max_resident_bytes && resident_bytes() > *limits.max_resident_bytes) {
                return {503, "text/plain; charset=utf-8", "over its memory budget\n"};
            }
            return {200, "text/plain; charset=utf-8", "ready\n"};
        }
        return {404, "text/plain; charset=utf-8", "not found\n"};
    };
}

}  // namespace lumivane::relay
