// The relay's Sessions, as plain state: which connection hosts which Session, who watches it, and
// what each event means for everyone involved. It performs no I/O; every operation returns the
// messages to send, so the networking code stays a thin executor and the rules can be tested on
// their own. Not thread-safe: the relay calls it under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "protocol/wire.h"

namespace lumivane::relay {

// Identifies one client connection for the life of the relay.
using PeerId = std::uint64_t;
using Clock = std::chrono::steady_clock;
// An opaque name of one Session for the relay's log, never derived from its Join Code; it links
// the lines of a Host and its Viewers.
using SessionId = std::uint64_t;

struct RegistryConfig {
    std::chrono::milliseconds grace_period{60'000};
    std::size_t max_viewers = 16;
    std::size_t max_sessions = 1000;
    // Frame-drop keyframe requests to one Host are spaced at least this far apart.
    std::chrono::milliseconds keyframe_request_spacing{1000};
    // One Viewer's keyframe requests (by joining or by losing frames) are spaced at least this far
    // apart, so a stalled or restless Viewer cannot force keyframes on everyone; in between it
    // waits for the next one that comes anyway.
    std::chrono::milliseconds viewer_keyframe_spacing{5000};
};

// What an operation asks the relay to do.
struct Actions {
    struct Message {
        PeerId to;
        ServerMessage message;
    };
    std::vector<Message> messages;
    // Connections to close: a Host connection that a resume took over.
    std::vector<PeerId> close;
    // The log ids of the Sessions this operation ended, and their codes.
    std::vector<SessionId> ended;
    std::vector<JoinCode> ended_codes;
};

class Registry {
  public:
    // Draws six alphabet characters; the relay passes its cryptographic source, tests a scripted
    // one.
    using CodeSource = std::function<std::array<char, 6>()>;
    using TokenSource = std::function<ResumeToken()>;
    using IdSource = std::function<SessionId()>;

    // Without `ids`, Sessions are numbered from 1.
    Registry(RegistryConfig config, CodeSource codes, TokenSource tokens, IdSource ids = {});

    // StartSession: SessionStarted to the Host, or nothing when the relay holds its maximum of
    // Sessions (the relay then closes the connection; the protocol has no message for it).
    std::optional<Actions> start_session(PeerId host, const StreamDescription& stream);

    // ResumeSession: SessionResumed (and HostReconnected to the Viewers, if they were told the Host
    // was gone) or SessionEnded when the code is unknown or the token wrong. A resume also takes
    // over a Session whose old Host connection still looks alive: that connection is closed.
    Actions resume_session(PeerId host, const JoinCode& code, const ResumeToken& token,
                           const StreamDescription& stream);

    // A Host resumes here a Session that another relay of its cluster held (the cluster checked
    // its token): the Session, with no Viewers yet, and SessionResumed; nothing when this relay
    // holds its maximum of Sessions.
    std::optional<Actions> adopt_session(PeerId host, const JoinCode& code,
                                         const ResumeToken& token,
                                         const StreamDescription& stream);
    // Another relay of the cluster took the Session over: it is forgotten here without a word to
    // anyone, and its Viewers (who go on with the new one) are returned.
    std::vector<PeerId> hand_over(const JoinCode& code);

    // EndSession: SessionEnded to the Host and every Viewer; the Session is gone.
    Actions end_session(PeerId host);

    // The Host's connection was lost (idle time-out or reset): the Session waits for a resume until
    // the grace period passes; its Viewers get HostReconnecting.
    Actions host_lost(PeerId host, Clock::time_point now);

    // The Host's connection ended in any other way (closed, protocol error): the Session ends.
    Actions host_closed(PeerId host);

    // Ends the Sessions whose grace period has passed (SessionEnded to their Viewers).
    Actions expire(Clock::time_point now);
    std::optional<Clock::time_point> next_expiry() const;

    // Join: Joined (and HostReconnecting when the Host is away) to the Viewer, the new count and,
    // when `ask_for_keyframe`, a keyframe request to the Host; or JoinRefused.
    Actions join(PeerId viewer, const JoinCode& code, Clock::time_point now,
                 bool ask_for_keyframe = true);
    // A joined Viewer has nothing to start from: a keyframe request to its Host, at most once per
    // spacing per Viewer.
    Actions keyframe_for_join(PeerId viewer, Clock::time_point now);
    // Leave: Left to the Viewer, the new count to the Host.
    Actions leave(PeerId viewer);
    // A Viewer left its Session (or moved to another): the new count to the Host.
    Actions viewer_gone(PeerId viewer);
    // A Viewer's connection ended: as `viewer_gone`, and it is forgotten.
    Actions viewer_disconnected(PeerId viewer);

    // A Viewer lost frames: a keyframe request to its Host, at most once per spacing per Session
    // and per Viewer.
    Actions frames_dropped(PeerId viewer, Clock::time_point now);

    // A Description item from the Host: new Viewers are told this format.
    void set_description(PeerId host, const StreamDescription& stream);

    // The Host of the Session this Viewer watches, while it is connected.
    std::optional<PeerId> host_of(PeerId viewer) const;
    // The Viewers that receive the media of this Host's Session (empty when it hosts none).
    std::vector<PeerId> viewers_of(PeerId host) const;
    // Whether this connection hosts a Session now.
    bool hosts(PeerId peer) const { return host_sessions_.contains(peer); }
    // Whether the Host's Session announced sound (Viewers get datagrams only then).
    bool has_sound(PeerId host) const;

    // The Session this connection hosts or watches, and its number of Viewers.
    struct SessionSummary {
        SessionId id;
        std::size_t viewers;
    };
    std::optional<SessionSummary> session_of(PeerId peer) const;

    // Whether a Session with this code lives here (its Host connected or away).
    bool has_session(const JoinCode& code) const { return sessions_.contains(code); }
    // The code of the Session this connection hosts now.
    std::optional<JoinCode> hosted_code(PeerId host) const;
    // The Sessions whose Host is connected now, as a cluster node refreshes them.
    struct HostedSession {
        JoinCode code;
        ResumeToken token;
        StreamDescription stream;
        PeerId host;
    };
    std::vector<HostedSession> hosted_sessions() const;

    std::size_t session_count() const { return sessions_.size(); }
    std::size_t viewer_count() const { return viewer_sessions_.size(); }
    std::size_t sessions_in_grace() const;

  private:
    struct Session {
        SessionId id = 0;
        ResumeToken token;
        StreamDescription stream;
        std::optional<PeerId> host;                       // none while the Host is away
        std::optional<Clock::time_point> grace_deadline;  // set while the Host is away
        std::set<PeerId> viewers;
        std::optional<Clock::time_point> last_keyframe_request;
    };

    using Sessions = std::map<JoinCode, Session>;

    // The Session this connection hosts now, or sessions_.end().
    Sessions::iterator hosted_by(PeerId host);
    Actions end(Sessions::iterator session, std::optional<PeerId> answer_host);
    void add_viewer_count(Actions& actions, const Session& session) const;
    // Whether the Viewer may have its Host asked for a keyframe now; if so, it is counted.
    bool viewer_may_request(PeerId viewer, Clock::time_point now);
    // A keyframe request to the Viewer's Host, within the Viewer's spacing and, when
    // `session_spacing`, the Session's.
    Actions ask_host_for_keyframe(PeerId viewer, Clock::time_point now, bool session_spacing);

    RegistryConfig config_;
    CodeSource codes_;
    TokenSource tokens_;
    IdSource ids_;
    SessionId next_id_ = 1;
    Sessions sessions_;
    std::unordered_map<PeerId, JoinCode> host_sessions_;
    std::unordered_map<PeerId, JoinCode> viewer_sessions_;
    std::unordered_map<PeerId, Clock::time_point> viewer_requests_;
};

}  // namespace lumivane::relay
