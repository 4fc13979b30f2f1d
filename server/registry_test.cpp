#include "server/registry.h"

#include <gtest/gtest.h>

#include <deque>

namespace lumivane::relay {
namespace {

namespace sm = server_message;
using namespace std::chrono_literals;

const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30},
                               AudioFormat{AudioCodec::Opus, 48000, 2}};
const StreamDescription SILENT{{VideoCodec::H264, 1920, 1080, 60}, std::nullopt};
constexpr PeerId HOST = 1, VIEWER_A = 10, VIEWER_B = 11, NEW_HOST = 2;

// Scripted codes so that tests can name them; the token is always 16 bytes of 7.
struct Fixture : ::testing::Test {
    std::deque<std::array<char, 6>> scripted{{'A', 'B', 'C', 'D', 'E', 'F'}};
    Registry registry{RegistryConfig{.grace_period = 5000ms, .max_viewers = 2, .max_sessions = 2},
                      [this] {
                          auto next = scripted.front();
                          if (scripted.size() > 1)
                              scripted.pop_front();
                          return next;
                      },
                      [] {
                          ResumeToken token;
                          token.bytes.fill(7);
                          return token;
                      }};
    const JoinCode code = *JoinCode::from_chars("ABCDEF");
    const Clock::time_point T0 = Clock::now();

    ResumeToken started(PeerId host = HOST) {
        auto actions = registry.start_session(host, STREAM);
        EXPECT_TRUE(actions);
        return std::get<sm::SessionStarted>(actions->messages.at(0).message).resume_token;
    }
};

// Messages as (recipient, wire tag) pairs, easy to compare in order.
std::vector<std::pair<PeerId, size_t>> sent(const Actions& actions) {
    std::vector<std::pair<PeerId, size_t>> out;
    for (const auto& m : actions.messages) {
        out.emplace_back(m.to, m.message.index());
    }
    return out;
}

constexpr size_t JOINED = 3, REFUSED = 4, KEYFRAME = 5, COUNT = 6, ENDED = 7, LEFT = 8,
                 RECONNECTING = 9, RECONNECTED = 10, RESUMED = 11;

TEST_F(Fixture, StartJoinCountAndEnd) {
    auto actions = registry.start_session(HOST, STREAM);
    ASSERT_TRUE(actions);
    const auto& started = std::get<sm::SessionStarted>(actions->messages.at(0).message);
    EXPECT_EQ(display(started.code), "ABC-DEF");
    EXPECT_EQ(started.grace_period, 5000ms);

    EXPECT_EQ(sent(registry.join(VIEWER_A, code, T0)),
              (std::vector<std::pair<PeerId, size_t>>{
                  {VIEWER_A, JOINED}, {HOST, COUNT}, {HOST, KEYFRAME}}));
    registry.join(VIEWER_B, code, T0);
    EXPECT_EQ(registry.viewers_of(HOST), (std::vector<PeerId>{VIEWER_A, VIEWER_B}));
    EXPECT_TRUE(registry.has_sound(HOST));

    // Full at two Viewers; an unknown code is refused too.
    auto full = registry.join(12, code, T0);
    EXPECT_EQ(std::get<sm::JoinRefused>(full.messages.at(0).message).reason,
              RefusalReason::SessionFull);
    auto unknown = registry.join(13, *JoinCode::from_chars("ZZZZZZ"), T0);
    EXPECT_EQ(std::get<sm::JoinRefused>(unknown.messages.at(0).message).reason,
              RefusalReason::NoSuchSession);

    auto left = registry.leave(VIEWER_A);
    EXPECT_EQ(sent(left),
              (std::vector<std::pair<PeerId, size_t>>{{HOST, COUNT}, {VIEWER_A, LEFT}}));
    EXPECT_EQ(std::get<sm::ViewerCount>(left.messages.at(0).message).count, 1);

    EXPECT_EQ(sent(registry.end_session(HOST)),
              (std::vector<std::pair<PeerId, size_t>>{{HOST, ENDED}, {VIEWER_B, ENDED}}));
    EXPECT_EQ(registry.session_count(), 0u);
    EXPECT_TRUE(registry.viewers_of(HOST).empty());
}

TEST_F(Fixture, CodesAreUniqueAndSessionsCapped) {
    scripted = {{'A', 'B', 'C', 'D', 'E', 'F'},
                {'A', 'B', 'C', 'D', 'E', 'F'},
                {'2', '3', '4', '5', '6', '7'}};
    started(HOST);
    auto second = registry.start_session(NEW_HOST, STREAM);
    ASSERT_TRUE(second);
    EXPECT_EQ(display(std::get<sm::SessionStarted>(second->messages.at(0).message).code),
              "234-567");
    EXPECT_FALSE(registry.start_session(3, STREAM));  // max_sessions = 2
}

TEST_F(Fixture, LostHostResumesWithinGracePeriod) {
    const auto token = started();
    registry.join(VIEWER_A, code, T0);
    const auto t0 = Clock::now();
    EXPECT_EQ(sent(registry.host_lost(HOST, t0)),
              (std::vector<std::pair<PeerId, size_t>>{{VIEWER_A, RECONNECTING}}));
    EXPECT_EQ(registry.next_expiry(), t0 + 5000ms);
    EXPECT_TRUE(registry.expire(t0 + 4999ms).messages.empty());

    // A Viewer joining meanwhile learns the Host is away.
    EXPECT_EQ(
        sent(registry.join(VIEWER_B, code, T0)),
        (std::vector<std::pair<PeerId, size_t>>{{VIEWER_B, JOINED}, {VIEWER_B, RECONNECTING}}));

    auto resumed = registry.resume_session(NEW_HOST, code, token, SILENT);
    EXPECT_EQ(sent(resumed), (std::vector<std::pair<PeerId, size_t>>{{NEW_HOST, RESUMED},
                                                                     {VIEWER_A, RECONNECTED},
                                                                     {VIEWER_B, RECONNECTED},
                                                                     {NEW_HOST, COUNT},
                                                                     {NEW_HOST, KEYFRAME}}));
    EXPECT_FALSE(registry.next_expiry());
    EXPECT_FALSE(registry.has_sound(NEW_HOST));  // the resume announced the current format
}

TEST_F(Fixture, GracePeriodRunsOut) {
    started();
    registry.join(VIEWER_A, code, T0);
    const auto t0 = Clock::now();
    registry.host_lost(HOST, t0);
    EXPECT_EQ(sent(registry.expire(t0 + 5000ms)),
              (std::vector<std::pair<PeerId, size_t>>{{VIEWER_A, ENDED}}));
    ResumeToken token;
    token.bytes.fill(7);
    EXPECT_EQ(sent(registry.resume_session(NEW_HOST, code, token, STREAM)),
              (std::vector<std::pair<PeerId, size_t>>{{NEW_HOST, ENDED}}));
}

TEST_F(Fixture, WrongTokenEndsAndTakeOverClosesOldConnection) {
    auto token = started();
    ResumeToken wrong = token;
    wrong.bytes[15] ^= 1;
    EXPECT_EQ(sent(registry.resume_session(NEW_HOST, code, wrong, STREAM)),
              (std::vector<std::pair<PeerId, size_t>>{{NEW_HOST, ENDED}}));

    // The relay still believes HOST alive; the right token takes the Session over.
    auto taken = registry.resume_session(NEW_HOST, code, token, STREAM);
    EXPECT_EQ(taken.close, std::vector<PeerId>{HOST});
    EXPECT_EQ(sent(taken),
              (std::vector<std::pair<PeerId, size_t>>{{NEW_HOST, RESUMED}, {NEW_HOST, COUNT}}));
    // The old connection closing later no longer touches the Session.
    EXPECT_TRUE(registry.host_closed(HOST).messages.empty());
    EXPECT_EQ(registry.session_count(), 1u);
}

// Keyframe requests: a Join asks at once; frame drops ask at most once a second per Session and
// once per five seconds per Viewer, so one stalled Viewer cannot force keyframes on everyone.
TEST_F(Fixture, HostClosedEndsForViewersAndKeyframeRequestsAreSpaced) {
    started();
    EXPECT_EQ(sent(registry.join(VIEWER_A, code, T0)).back(), std::make_pair(HOST, KEYFRAME));
    EXPECT_EQ(sent(registry.join(VIEWER_B, code, T0)).back(), std::make_pair(HOST, KEYFRAME));
    const struct {
        PeerId viewer;
        std::chrono::milliseconds at;
        bool asks;
    } drops[] = {
        {VIEWER_A, 1000ms, false},  // A asked by joining
        {VIEWER_A, 5000ms, true},
        {VIEWER_B, 5500ms, false},  // the Session asked half a second ago
        {VIEWER_B, 6000ms, true},
        {VIEWER_A, 7000ms, false},  // A's own spacing
        {VIEWER_A, 10000ms, true},
    };
    for (const auto& drop : drops) {
        EXPECT_EQ(registry.frames_dropped(drop.viewer, T0 + drop.at).messages.size(),
                  drop.asks ? 1u : 0u)
            << "Viewer " << drop.viewer << " at " << drop.at.count() << " ms";
    }
    // Leaving and joining again does not renew a Viewer's allowance.
    registry.leave(VIEWER_B);
    EXPECT_NE(sent(registry.join(VIEWER_B, code, T0 + 7000ms)).back(),
              std::make_pair(HOST, KEYFRAME));

    registry.viewer_gone(VIEWER_B);
    EXPECT_EQ(sent(registry.host_closed(HOST)),
              (std::vector<std::pair<PeerId, size_t>>{{VIEWER_A, ENDED}}));
    EXPECT_TRUE(registry.viewer_gone(VIEWER_A).messages.empty());
}

// With a keyframe cache the relay asks the Host only for a Viewer the cache could not start, within
// that Viewer's own spacing but not the Session's.
TEST_F(Fixture, JoinWithoutAskingAndAskingForTheJoinedViewer) {
    started();
    EXPECT_EQ(sent(registry.join(VIEWER_A, code, T0, /*ask_for_keyframe=*/false)),
              (std::vector<std::pair<PeerId, size_t>>{{VIEWER_A, JOINED}, {HOST, COUNT}}));
    EXPECT_EQ(registry.host_of(VIEWER_A), HOST);
    EXPECT_EQ(sent(registry.keyframe_for_join(VIEWER_A, T0)),
              (std::vector<std::pair<PeerId, size_t>>{{HOST, KEYFRAME}}));
    EXPECT_TRUE(registry.keyframe_for_join(VIEWER_A, T0 + 1000ms).messages.empty());
    registry.join(VIEWER_B, code, T0 + 100ms, false);
    EXPECT_EQ(registry.keyframe_for_join(VIEWER_B, T0 + 100ms).messages.size(), 1u)
        << "another Viewer is not held back by the Session's spacing";
    EXPECT_TRUE(registry.keyframe_for_join(13, T0).messages.empty()) << "not a Viewer";

    registry.host_lost(HOST, T0 + 200ms);
    EXPECT_EQ(registry.host_of(VIEWER_A), std::nullopt) << "while the Host is away";
}

// The log's Session ids link a Host and its Viewers, and the counts feed the relay's gauges.
TEST_F(Fixture, SessionIdsAndCounts) {
    started();
    registry.join(VIEWER_A, code, T0);
    const auto host = registry.session_of(HOST);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->id, 1u);
    EXPECT_EQ(host->viewers, 1u);
    EXPECT_EQ(registry.session_of(VIEWER_A)->id, host->id);
    EXPECT_FALSE(registry.session_of(VIEWER_B));
    EXPECT_EQ(registry.viewer_count(), 1u);

    const auto t0 = Clock::now();
    registry.host_lost(HOST, t0);
    EXPECT_EQ(registry.sessions_in_grace(), 1u);
    EXPECT_FALSE(registry.session_of(HOST)) << "an away Host hosts nothing";
    const Actions expired = registry.expire(t0 + 5000ms);
    EXPECT_EQ(expired.ended, std::vector<SessionId>{host->id});
    EXPECT_EQ(registry.sessions_in_grace(), 0u);
    EXPECT_EQ(registry.viewer_count(), 0u);

    started(NEW_HOST);
    EXPECT_EQ(registry.session_of(NEW_HOST)->id, 2u);
    EXPECT_EQ(registry.end_session(NEW_HOST).ended, std::vector<SessionId>{2});
}

// A cluster moves a Session between relays: the new one adopts it with its code and token, the
// old one hands it over silently and names the Viewers that go on elsewhere.
TEST_F(Fixture, AdoptAndHandOverMoveASession) {
    started();
    ASSERT_EQ(registry.join(VIEWER_A, code, T0).messages.at(0).message,
              ServerMessage{sm::Joined{STREAM}});
    EXPECT_EQ(registry.hand_over(code), std::vector<PeerId>{VIEWER_A});
    EXPECT_FALSE(registry.has_session(code));
    EXPECT_FALSE(registry.hosts(HOST));
    EXPECT_FALSE(registry.session_of(VIEWER_A));
    EXPECT_TRUE(registry.host_closed(HOST).messages.empty()) << "nobody hears of it";

    ResumeToken token;
    token.bytes.fill(9);
    auto adopted = registry.adopt_session(NEW_HOST, code, token, SILENT);
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->messages.at(0).message, ServerMessage{sm::SessionResumed{}});
    EXPECT_EQ(registry.hosted_code(NEW_HOST), code);
    EXPECT_FALSE(registry.adopt_session(HOST, code, token, SILENT)) << "the code is taken";
    EXPECT_EQ(registry.resume_session(HOST, code, token, SILENT).messages.at(0).message,
              ServerMessage{sm::SessionResumed{}})
        << "the adopted token resumes it";
}

}  // namespace
}  // namespace lumivane::relay
