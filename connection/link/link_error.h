// The one error of the server connection, whose display form is what the user reads.
#pragma once

#include <string>

#include "connection/quic/error.h"

namespace lumivane {

struct LinkError {
    enum class Kind {
        NoSuchSession,
        SessionFull,
        PleaseUpdate,
        Unreachable,
        UdpBlocked,
        Untrusted,
        Failed
    };

    Kind kind = Kind::Failed;
    std::string version;           // PleaseUpdate: the version to install
    std::string download_address;  // PleaseUpdate: where to get it
    std::string detail;            // Failed: what went wrong
    // Failed because the transport lost the connection (idle time-out or stateless reset): a Host
    // resumes after this, any other failure ends its Session.
    bool lost = false;

    static LinkError of(Kind kind) {
        LinkError error;
        error.kind = kind;
        return error;
    }
    static LinkError failed(std::string detail) {
        LinkError error;
        error.detail = std::move(detail);
        return error;
    }
    static LinkError from_transport(const quic::Error& transport) {
        LinkError error = failed(transport.text);
        error.lost = transport.connection_lost();
        return error;
    }

    // "Talking to the server failed: {}." and the other fixed texts.
    std::string text() const;
};

}  // namespace lumivane
