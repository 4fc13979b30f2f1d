/*
 * Keeps the live Sessions keyed by join code, together with two reverse maps from a Host's and a
 * Viewer's peer to that code and each Viewer's last keyframe request time. Every event method
 * updates these maps and returns Actions: messages to send to peers, connections to close, and the
 * ids and codes of ended Sessions. Nothing is sent from here. Each host_sessions_ entry names a
 * Session whose host is that peer, and each viewer_sessions_ entry a Session whose viewers hold
 * that peer; end and hand_over remove both kinds before erasing a Session. A Session whose Host is
 * lost keeps a grace deadline; expire ends those past it, and next_expiry says when that is next
 * due.
 */
#include "server/registry.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "server/secrets.h"

namespace lumivane::relay {

namespace sm = server_message;

Registry::Registry(RegistryConfig config, CodeSource codes, TokenSource tokens, IdSource ids)
    : config_(config), codes_(std::move(codes)), tokens_(std::move(tokens)), ids_(std::move(ids)) {}

// Returns sessions_.end() when the peer hosts nothing, so callers test a single iterator.
Registry::Sessions::iterator Registry::hosted_by(PeerId host) {
    const auto it = host_sessions_.find(host);
    return it == host_sessions_.end() ? sessions_.end() : sessions_.find(it->second);
}

void Registry::add_viewer_count(Actions& actions, const Session& session) const {
    if (session.host) {
        // Clamped to 255 so the count fits the message's uint8; no count is sent while the Session
        // has no Host.
        const auto count = std::min<std::size_t>(session.viewers.size(), 255);
        actions.messages.push_back(
            {*session.host, sm::ViewerCount{static_cast<std::uint8_t>(count)}});
    }
}

std::optional<Actions> Registry::start_session(PeerId host, const StreamDescription& stream) {
    assert(!host_sessions_.contains(host) && !viewer_sessions_.contains(host));
    // Returns nullopt at capacity, with nothing changed.
    if (sessions_.size() >= config_.max_sessions) {
        return std::nullopt;
    }
    // Codes are unique among live Sessions; with 31^6 codes a redraw is rare.
    std::optional<JoinCode> code;
    // The loop redraws both when the code is already live and when JoinCode::from_chars rejects
    // the drawn characters.
    while (!code || sessions_.contains(*code)) {
        const auto chars = codes_();
        code = JoinCode::from_chars({chars.data(), chars.size()});
    }
    Session session;
    // Ids come from ids_ when it is set, otherwise from a counter local to this Registry.
    session.id = ids_ ? ids_() : next_id_++;
    session.token = tokens_();
    session.stream = stream;
    session.host = host;
    // The token is copied before the Session is moved into the map, because the message below
    // needs it.
    const ResumeToken token = session.token;
    sessions_.emplace(*code, std::move(session));
    host_sessions_.emplace(host, *code);

    Actions actions;
    actions.messages.push_back({host, sm::SessionStarted{*code, token, config_.grace_period}});
    return actions;
}

Actions Registry::resume_session(PeerId host, const JoinCode& code, const ResumeToken& token,
                                 const StreamDescription& stream) {
    Actions actions;
    const auto it = sessions_.find(code);
    // An unknown code or a wrong token both answer the resuming Host with SessionEnded. The token
    // bytes are compared in constant time.
    if (it == sessions_.end() || !equal_in_constant_time(it->second.token.bytes, token.bytes)) {
        actions.messages.push_back({host, sm::SessionEnded{}});
        return actions;
    }
    Session& session = it->second;
    if (session.host && *session.host != host) {
        // The Host knows better than our idle timer: its old connection is dead to it.
        host_sessions_.erase(*session.host);
        actions.close.push_back(*session.host);
    }
    // Read before the deadline is reset below. Only a Session that was in grace has Viewers who
    // were told HostReconnecting, so only then are they sent HostReconnected.
    const bool was_away = session.grace_deadline.has_value();
    session.host = host;
    session.grace_deadline.reset();
    session.stream = stream;
    host_sessions_.insert_or_assign(host, code);

    actions.messages.push_back({host, sm::SessionResumed{}});
    if (was_away) {
        for (const PeerId viewer : session.viewers) {
            actions.messages.push_back({viewer, sm::HostReconnected{}});
        }
    }
    add_viewer_count(actions, session);
    if (!session.viewers.empty()) {
        // Frames were lost while the Host was away; Viewers can only go on from a keyframe.
        actions.messages.push_back({host, sm::KeyframeRequest{}});
    }
    return actions;
}

// Creates a Session under a code and token supplied by the caller instead of drawn ones. It
// refuses with nullopt at capacity or when the code is already live. The Session starts with no
// Viewers, so only SessionResumed is sent.
std::optional<Actions> Registry::adopt_session(PeerId host, const JoinCode& code,
                                               const ResumeToken& token,
                                               const StreamDescription& stream) {
    assert(!host_sessions_.contains(host) && !viewer_sessions_.contains(host));
    if (sessions_.size() >= config_.max_sessions || sessions_.contains(code)) {
        return std::nullopt;
    }
    Session session;
    session.id = ids_ ? ids_() : next_id_++;
    session.token = token;
    session.stream = stream;
    session.host = host;
    sessions_.emplace(code, std::move(session));
    host_sessions_.emplace(host, code);
    Actions actions;
    actions.messages.push_back({host, sm::SessionResumed{}});
    return actions;
}

// Removes the Session and its reverse entries without sending any message, and returns its former
// Viewers to the caller. Their viewer_requests_ entries are kept.
std::vector<PeerId> Registry::hand_over(const JoinCode& code) {
    const auto it = sessions_.find(code);
    if (it == sessions_.end()) {
        return {};
    }
    std::vector<PeerId> viewers(it->second.viewers.begin(), it->second.viewers.end());
    for (const PeerId viewer : viewers) {
        viewer_sessions_.erase(viewer);
    }
    if (it->second.host) {
        host_sessions_.erase(*it->second.host);
    }
    sessions_.erase(it);
    return viewers;
}

// Shared by every path that ends a Session. The host entry is removed only if a Host is attached,
// because a Session in grace has none. answer_host is set only when the Host asked to end, so it
// gets its SessionEnded reply.
Actions Registry::end(Sessions::iterator it, std::optional<PeerId> answer_host) {
    Actions actions;
    Session& session = it->second;
    actions.ended.push_back(session.id);
    actions.ended_codes.push_back(it->first);
    if (answer_host) {
        actions.messages.push_back({*answer_host, sm::SessionEnded{}});
    }
    for (const PeerId viewer : session.viewers) {
        actions.messages.push_back({viewer, sm::SessionEnded{}});
        viewer_sessions_.erase(viewer);
    }
    if (session.host) {
        host_sessions_.erase(*session.host);
    }
    sessions_.erase(it);
    return actions;
}

Actions Registry::end_session(PeerId host) {
    const auto it = hosted_by(host);
    if (it == sessions_.end()) {
        Actions actions;
        // A Host with no Session still gets SessionEnded, so its request is always answered.
        actions.messages.push_back({host, sm::SessionEnded{}});
        return actions;
    }
    return end(it, host);
}

// The Session survives without a Host until now + grace_period. For example, with a 60 s grace a
// Host lost at t is ended by the first expire at or after t + 60 s, unless resume_session clears
// the deadline first.
Actions Registry::host_lost(PeerId host, Clock::time_point now) {
    Actions actions;
    const auto it = hosted_by(host);
    if (it == sessions_.end()) {
        return actions;
    }
    Session& session = it->second;
    host_sessions_.erase(host);
    session.host.reset();
    session.grace_deadline = now + config_.grace_period;
    for (const PeerId viewer : session.viewers) {
        actions.messages.push_back({viewer, sm::HostReconnecting{}});
    }
    return actions;
}

// Unlike host_lost, this ends the Session at once, and the Host itself gets no message.
Actions Registry::host_closed(PeerId host) {
    const auto it = hosted_by(host);
    return it == sessions_.end() ? Actions{} : end(it, std::nullopt);
}

Actions Registry::expire(Clock::time_point now) {
    Actions actions;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // The next iterator is taken before end erases the current entry, which invalidates it. A
        // deadline equal to now counts as expired.
        const auto next = std::next(it);
        if (it->second.grace_deadline && *it->second.grace_deadline <= now) {
            Actions ended = end(it, std::nullopt);
            actions.messages.insert(actions.messages.end(), ended.messages.begin(),
                                    ended.messages.end());
            actions.ended.insert(actions.ended.end(), ended.ended.begin(), ended.ended.end());
            actions.ended_codes.insert(actions.ended_codes.end(), ended.ended_codes.begin(),
                                       ended.ended_codes.end());
        }
        it = next;
    }
    return actions;
}

// A linear scan over every Session; nullopt means none is in grace.
std::optional<Clock::time_point> Registry::next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& [code, session] : sessions_) {
        if (session.grace_deadline && (!next || *session.grace_deadline < *next)) {
            next = session.grace_deadline;
        }
    }
    return next;
}

Actions Registry::join(PeerId viewer, const JoinCode& code, Clock::time_point now,
                       bool ask_for_keyframe) {
    assert(!host_sessions_.contains(viewer));
    // Leaving any earlier Session first updates that Host's viewer count. A Viewer refused below
    // is therefore in no Session at all.
    Actions actions = viewer_gone(viewer);  // a second Join moves the Viewer
    const auto it = sessions_.find(code);
    if (it == sessions_.end()) {
        actions.messages.push_back({viewer, sm::JoinRefused{RefusalReason::NoSuchSession}});
        return actions;
    }
    Session& session = it->second;
    if (session.viewers.size() >= config_.max_viewers) {
        actions.messages.push_back({viewer, sm::JoinRefused{RefusalReason::SessionFull}});
        return actions;
    }
    session.viewers.insert(viewer);
    viewer_sessions_.emplace(viewer, code);
    actions.messages.push_back({viewer, sm::Joined{session.stream}});
    // A Viewer who joins during grace gets the stream description and HostReconnecting, but no
    // viewer count or keyframe request goes anywhere.
    if (!session.host) {
        actions.messages.push_back({viewer, sm::HostReconnecting{}});
        return actions;
    }
    add_viewer_count(actions, session);
    // Only the per-Viewer spacing applies here, and this request does not set the Session's
    // last_keyframe_request.
    if (ask_for_keyframe && viewer_may_request(viewer, now)) {
        actions.messages.push_back({*session.host, sm::KeyframeRequest{}});
    }
    return actions;
}

Actions Registry::keyframe_for_join(PeerId viewer, Clock::time_point now) {
    return ask_host_for_keyframe(viewer, now, /*session_spacing=*/false);
}

// A Viewer's first request is always allowed; after that, requests must be at least
// viewer_keyframe_spacing apart. A refused request does not move the timer. With a 1 s spacing,
// requests at 0 s and 1.0 s pass, and one at 0.5 s is refused.
bool Registry::viewer_may_request(PeerId viewer, Clock::time_point now) {
    const auto [it, first] = viewer_requests_.try_emplace(viewer, now);
    if (first) {
        return true;
    }
    if (now - it->second < config_.viewer_keyframe_spacing) {
        return false;
    }
    it->second = now;
    return true;
}

Actions Registry::viewer_disconnected(PeerId viewer) {
    // Only a disconnect forgets the Viewer's request time; leaving or rejoining keeps it, so it
    // does not reset the spacing.
    viewer_requests_.erase(viewer);
    return viewer_gone(viewer);
}

Actions Registry::viewer_gone(PeerId viewer) {
    Actions actions;
    const auto it = viewer_sessions_.find(viewer);
    if (it == viewer_sessions_.end()) {
        return actions;
    }
    Session& session = sessions_.at(it->second);
    viewer_sessions_.erase(it);
    session.viewers.erase(viewer);
    add_viewer_count(actions, session);
    return actions;
}

Actions Registry::leave(PeerId viewer) {
    Actions actions = viewer_gone(viewer);
    // Left is sent even when the Viewer was in no Session.
    actions.messages.push_back({viewer, sm::Left{}});
    return actions;
}

Actions Registry::frames_dropped(PeerId viewer, Clock::time_point now) {
    return ask_host_for_keyframe(viewer, now, /*session_spacing=*/true);
}

Actions Registry::ask_host_for_keyframe(PeerId viewer, Clock::time_point now,
                                        bool session_spacing) {
    Actions actions;
    const auto it = viewer_sessions_.find(viewer);
    if (it == viewer_sessions_.end()) {
        return actions;
    }
    Session& session = sessions_.at(it->second);
    if (!session.host) {
        return actions;
    }
    // The Session-wide spacing is checked before the Viewer's, so a request refused here does not
    // use up the Viewer's turn.
    if (session_spacing && session.last_keyframe_request &&
        now - *session.last_keyframe_request < config_.keyframe_request_spacing) {
        return actions;
    }
    if (!viewer_may_request(viewer, now)) {
        return actions;
    }
    // Set only when a request is actually sent, so refused requests do not extend the Session-wide
    // wait.
    session.last_keyframe_request = now;
    actions.messages.push_back({*session.host, sm::KeyframeRequest{}});
    return actions;
}

void Registry::set_description(PeerId host, const StreamDescription& stream) {
    // A peer that hosts nothing is ignored.
    if (const auto it = hosted_by(host); it != sessions_.end()) {
        it->second.stream = stream;
    }
}

std::optional<PeerId> Registry::host_of(PeerId viewer) const {
    const auto it = viewer_sessions_.find(viewer);
    if (it == viewer_sessions_.end()) {
        return std::nullopt;
    }
    // Gives nullopt both for a peer that is no Viewer and for a Viewer whose Session is in grace.
    return sessions_.at(it->second).host;
}

std::vector<PeerId> Registry::viewers_of(PeerId host) const {
    const auto it = host_sessions_.find(host);
    if (it == host_sessions_.end()) {
        return {};
    }
    const Session& session = sessions_.at(it->second);
    return {session.viewers.begin(), session.viewers.end()};
}

std::optional<Registry::SessionSummary> Registry::session_of(PeerId peer) const {
    // A peer is looked up as a Host first, then as a Viewer.
    auto it = host_sessions_.find(peer);
    if (it == host_sessions_.end()) {
        it = viewer_sessions_.find(peer);
        if (it == viewer_sessions_.end()) {
            return std::nullopt;
        }
    }
    const Session& session = sessions_.at(it->second);
    return SessionSummary{session.id, session.viewers.size()};
}

std::optional<JoinCode> Registry::hosted_code(PeerId host) const {
    const auto it = host_sessions_.find(host);
    return it == host_sessions_.end() ? std::nullopt : std::optional(it->second);
}

// Sessions in grace have no host_sessions_ entry, so they are left out.
std::vector<Registry::HostedSession> Registry::hosted_sessions() const {
    std::vector<HostedSession> out;
    out.reserve(host_sessions_.size());
    for (const auto& [host, code] : host_sessions_) {
        const Session& session = sessions_.at(code);
        out.push_back({code, session.token, session.stream, host});
    }
    return out;
}

// A linear count over all Sessions.
std::size_t Registry::sessions_in_grace() const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(),
                      [](const auto& entry) { return entry.second.grace_deadline.has_value(); }));
}

bool Registry::has_sound(PeerId host) const {
    const auto it = host_sessions_.find(host);
    // False for a peer that hosts nothing, and otherwise true only when the stream description has
    // audio.
    return it != host_sessions_.end() && sessions_.at(it->second).stream.audio.has_value();
}

}  // namespace lumivane::relay
