// The relay's inner state, shared by its parts: connections and Sessions (relay.cpp), the control
// protocol (relay_control.cpp) and the media fan-out (relay_media.cpp). What a client may make it
// hold is bounded by the budgets of limits.h, each enforced in one place.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "server/keyframe_cache.h"
#include "server/limits.h"
#include "server/relay.h"
#include "server/release_order.h"

namespace lumivane::relay {

using Strand = asio::strand<asio::any_io_executor>;

enum class Role { None, Host, Viewer };

// One media item on its way to one Viewer. Touched only on that Viewer's strand.
struct Forward {
    SharedItem bytes;
    Clock::time_point received;  // from the Host
    Clock::time_point enqueued;
    std::optional<quic::SendStream> stream;
    bool abandoned = false;
    // Cancels the send while it still waits for the Viewer's stream credit.
    asio::cancellation_signal cancel;
};

// The control stream's sending half and what waits to be written on it.
struct ControlOutbox {
    std::optional<quic::SendStream> stream;
    std::deque<Bytes> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
};

// A Viewer's items handed to its connection and not yet acknowledged.
struct ViewerFeed {
    std::list<std::shared_ptr<Forward>> in_flight;
    std::size_t bytes = 0;
    // A Viewer can decode nothing before a keyframe (its Join asked the Host for one), so the
    // frames before it are not sent at all.
    bool waiting_for_keyframe = true;
    Clock::time_point last_keyframe_ask{};
    // Counts Joins and restarts: a cached start prepared for an earlier one is not sent.
    std::uint64_t generation = 0;
    // Between a Join and its cached start, what the Host's items fan out live is in that start.
    bool awaiting_start = false;
};

// A Host's items being read and waiting for their turn.
struct HostInbox {
    explicit HostInbox(const RelayBudgets& budgets)
        : order(budgets.release_wait),
          keyframes(budgets.keyframe_cache_items, budgets.keyframe_cache_bytes) {}
    ReleaseOrder order;
    KeyframeCache keyframes;        // of the released items
    std::size_t reading_bytes = 0;  // of unfinished items
    std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> readers;
    bool release_watch = false;
};

struct Peer : std::enable_shared_from_this<Peer> {
    Peer(PeerId id, quic::Connection connection, Strand strand, const RelayBudgets& budgets)
        : id(id),
          connection(std::move(connection)),
          address(this->connection.remote_endpoint().address()),
          strand(std::move(strand)),
          host(budgets) {}

    const PeerId id;
    quic::Connection connection;
    const asio::ip::address address;
    Strand strand;

    // Strand only, all of them.
    Role role = Role::None;
    // Since when a client connection has neither hosted nor watched a Session (none while it
    // does); past the role time-out it is closed.
    std::optional<Clock::time_point> idle_since;
    asio::steady_timer role_timer{strand};
    bool holds_session_slot = false;
    bool holds_cluster_slot = false;  // counted in the cluster's directory too
    // Refused guesses counted here that the cluster's count has yet to hear of.
    std::uint32_t guesses_to_share = 0;
    ControlOutbox control;
    ViewerFeed viewer;
    HostInbox host;
    // A cluster origin's feed of one Session to another node: its items go out tagged with this
    // subscription and their sequence (0: an ordinary Viewer).
    std::uint64_t link_subscription = 0;
    std::uint64_t link_sequence = 0;
};

// The relay's part in a cluster (relay_cluster_impl.h); none on a relay of its own.
struct ClusterNode;
class ClusterLimits;

struct Relay::Impl : std::enable_shared_from_this<Relay::Impl> {
    Impl(asio::any_io_executor executor, quic::Server server, RelayConfig config);

    asio::any_io_executor executor;
    quic::Server server;
    const RelayConfig config;
    std::optional<std::vector<unsigned long>> minimum;
    std::atomic<PeerId> next_id{1};

    mutable std::mutex mutex;  // guards registry and peers
    Registry registry;
    std::unordered_map<PeerId, std::shared_ptr<Peer>> peers;

    RelayMetrics metrics;
    std::shared_ptr<MemoryBudget> media_budget;
    JoinGuard join_guard;
    AddressSlots session_slots;
    std::atomic<bool> draining{false};
    std::atomic<bool> stopped{false};
    std::mutex outdated_mutex;  // guards the latest outdated version, for the refusals summary
    std::string latest_outdated_version;
    Strand summary_strand{asio::make_strand(executor)};
    asio::steady_timer summary_timer{summary_strand};  // summary strand only
    std::shared_ptr<ClusterNode> cluster;              // set before `run`, then never changed
    std::shared_ptr<ClusterLimits> cluster_limits;     // likewise, with `cluster`

    // Starts the coroutine `make(*this)` returns, keeping the relay's state alive until it ends
    // (the Relay may go first).
    template <class Executor, class Make, class Token = const asio::detached_t&>
    void spawn(const Executor& on, Make make, Token&& token = asio::detached) {
        asio::co_spawn(
            on,
            [self = shared_from_this(), make = std::move(make)]() mutable { return make(*self); },
            std::forward<Token>(token));
    }

    // --- connections and Sessions (relay.cpp) ----------------------------------------------
    void dispatch(const Actions& actions, std::string_view end_reason = "ended");
    template <class Operation>
    void apply(Operation&& operation, std::string_view end_reason = "ended") {
        Actions actions;
        {
            std::lock_guard lock(mutex);
            actions = operation(registry);
        }
        dispatch(actions, end_reason);
    }
    std::optional<Registry::SessionSummary> session_of(PeerId id) const;
    void log_role_event(std::string_view event, PeerId id);
    asio::awaitable<void> summarise_refusals(std::shared_ptr<Impl> self);
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<Peer> peer);
    void schedule_expiry(Clock::time_point deadline);
    // Closes a connection that went over one of its budgets.
    void close_over_budget(Peer& peer, std::string_view which);

    // --- the control protocol (relay_control.cpp) ------------------------------------------
    void send_control(const std::shared_ptr<Peer>& peer, Bytes frame);
    asio::awaitable<void> drain_outbox(std::shared_ptr<Peer> peer);
    asio::awaitable<void> converse(std::shared_ptr<Peer> peer);
    asio::awaitable<void> expect_role(std::shared_ptr<Peer> peer);
    asio::awaitable<void> watch_role(std::shared_ptr<Peer> peer);
    // Whether a client connection hosts a live Session or watches one (here or, in a cluster,
    // on another node).
    bool has_work(const Peer& peer);
    // The connection stopped working in its role (a refusal, Leave, EndSession); strand only.
    void now_idle(Peer& peer);
    // It hosts or watches a Session now; strand only.
    void now_working(Peer& peer, Role role);
    void close_malformed(Peer& peer, const std::string& why);
    bool greet(const std::shared_ptr<Peer>& peer, const client_message::Hello& hello);
    bool handle(const std::shared_ptr<Peer>& peer, const ClientMessage& message);
    bool start_session(const std::shared_ptr<Peer>& peer, const client_message::StartSession& m);
    // The parts of a start: the registry's Session (none when the relay or this address is full),
    // and, once it is the Host's, its first steps.
    std::optional<Actions> open_session(const std::shared_ptr<Peer>& peer,
                                        const StreamDescription& stream);
    void session_opened(const std::shared_ptr<Peer>& peer, const Actions& actions);
    void refuse_busy(Peer& peer);
    // Whether this Viewer may try a Join now; a throttled one is closed.
    bool may_join(Peer& peer, Clock::time_point now);
    void refuse_throttled(Peer& peer);
    // Whether this message guesses (a Join, or a resume of a code with its token): such messages
    // are admitted and charged by the guessing limits.
    static bool guesses(const Peer& peer, const ClientMessage& message);
    // A Join or resume was refused as a guess: it costs the address a token here (and, in a
    // cluster, across the nodes once the message is handled).
    void guess_refused(Peer& peer, Clock::time_point now);
    // A cluster node's handling of one control message: the cluster's limits around the
    // cluster's and the relay's own handling. False ends the conversation.
    asio::awaitable<bool> cluster_converse(std::shared_ptr<Peer> peer,
                                           const ClientMessage& message);
    bool resume_session(const std::shared_ptr<Peer>& peer, const client_message::ResumeSession& m);
    bool join(const std::shared_ptr<Peer>& peer, const client_message::Join& m);
    // A Session slot of the Host's address, taken once per connection.
    bool take_session_slot(Peer& peer);

    // --- media (relay_media.cpp) -----------------------------------------------------------
    // Runs for every connection: a Host's streams and datagrams are its media; anyone else's
    // are dropped unread, so nobody fills the relay with what it never forwards.
    void start_media_intake(const std::shared_ptr<Peer>& peer);
    void start_host_media(const std::shared_ptr<Peer>& host);
    asio::awaitable<void> receive_items(std::shared_ptr<Peer> peer);
    asio::awaitable<void> receive_item(std::shared_ptr<Peer> host, quic::RecvStream stream,
                                       std::uint64_t order,
                                       std::shared_ptr<asio::cancellation_signal> cancel);
    asio::awaitable<void> watch_release_order(std::shared_ptr<Peer> host);
    void release(const std::shared_ptr<Peer>& host);
    void item_lost(const std::shared_ptr<Peer>& host);
    void fan_out(const std::shared_ptr<Peer>& host, Item item);
    std::vector<std::shared_ptr<Peer>> viewers_of(PeerId host, bool items);
    void forward(const std::shared_ptr<Peer>& viewer, const SharedItem& bytes, bool keyframe,
                 Clock::time_point received);
    void abandon_in_flight(const std::shared_ptr<Peer>& viewer, Clock::time_point now);
    void ask_for_keyframe(const std::shared_ptr<Peer>& viewer, Clock::time_point now);
    // A Viewer that joins, or whose Host resumed, goes on from a keyframe (strand only).
    void restart_feed(const std::shared_ptr<Peer>& viewer);
    // Reads the item of the Host's stream number `order` (Host strand only).
    void take_item_stream(const std::shared_ptr<Peer>& host, quic::RecvStream stream,
                          std::uint64_t order);
    // A Viewer that joined a live Host gets that Host's cached keyframe and what followed it, or,
    // when none is cached, the Host is asked for one (on the Viewer's strand).
    void start_from_cache(const std::shared_ptr<Peer>& viewer, PeerId host);
    void start_from_cache(const std::shared_ptr<Peer>& viewer, const std::shared_ptr<Peer>& host);
    void send_start(const std::shared_ptr<Peer>& viewer, std::uint64_t generation,
                    const std::vector<Item>& start);
    asio::awaitable<void> send_item(std::shared_ptr<Peer> viewer, std::shared_ptr<Forward> f);
    asio::awaitable<void> receive_datagrams(std::shared_ptr<Peer> peer);

    // --- the cluster (relay_cluster.cpp): hooks that do nothing on a relay of its own -------
    void start_cluster();
    void stop_cluster();
    // A control message the cluster answers (a new Session, a Join of a Session hosted on
    // another node); none when the relay's own handling applies.
    asio::awaitable<std::optional<bool>> cluster_handle(std::shared_ptr<Peer> peer,
                                                        const ClientMessage& message);
    // A message for a Viewer on another node.
    void cluster_route(PeerId to, const ServerMessage& message);
    void cluster_sessions_ended(const std::vector<JoinCode>& codes);
    void cluster_host_lost(const JoinCode& code);
    // The Viewer leaves a Session of another node (if it watches one).
    void cluster_viewer_gone(const std::shared_ptr<Peer>& viewer);
    // Whether this Viewer watches (or is joining, or waits to rejoin) another node's Session.
    bool cluster_watches(PeerId viewer);
    // Adds the cluster's receivers of a Host's media (relay lock held): the feeds to other nodes
    // of a Session of this node, or, when `host` is the feed of another node's Session here
    // (then true), its Viewers here.
    bool cluster_receivers(PeerId host, std::vector<std::shared_ptr<Peer>>& out);
    // Passes a Viewer's keyframe request on to its Session's origin; false when it is not the
    // cluster's.
    bool cluster_ask_keyframe(const std::shared_ptr<Peer>& viewer, Clock::time_point now);
    ClusterGauges cluster_gauges() const;
};

std::string session_name(std::optional<SessionId> id);

}  // namespace lumivane::relay
