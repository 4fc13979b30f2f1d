/*
 * Builds the sentence the user reads for a LinkError. Most kinds give fixed text; Failed leaves
 * the switch and is built from detail.
 */
#include "connection/link/link_error.h"

namespace lumivane {

std::string LinkError::text() const {
    switch (kind) {
        case Kind::NoSuchSession:
            return "There's no Session with that code. Check it with the Host.";
        case Kind::SessionFull:
            return "That Session is full.";
        case Kind::PleaseUpdate:
            return "Please update to v" + version + " or later: download it from " +
                   download_address + ".";
        case Kind::Unreachable:
            return "The server can't be reached.";
        case Kind::UdpBlocked:
            return "UDP is blocked on this network, so the server can't be reached. Try another "
                   "network.";
        case Kind::Untrusted:
            return "The server is not the one this app trusts.";
        case Kind::Failed:
            break;
    }
    return "Talking to the server failed: " + detail + ".";
}

}  // namespace lumivane
