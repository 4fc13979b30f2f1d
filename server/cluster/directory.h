// The cluster's directory, kept in Redis: which relay nodes are up and where their links listen
// (`node:<id>`), and which node is the origin of each Session (`session:<code>`). Every write that
// depends on who owns a Session runs as one Lua script, so two nodes never both win a code and a
// node holding an older epoch never writes over a newer one.
//
// The relay calls it from its coroutines. hiredis is blocking, so the commands run on a thread of
// the directory's own, one call after another; a coroutine waits without blocking its executor.
// Every call completes within `call_timeout` of being made, with an error when Redis is down, slow
// or frozen (the error text names the address, never the password). While the connection is down
// calls fail at once; the directory reconnects by itself, and the owners' next refreshes put their
// entries back even into an emptied Redis.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/quic/detail/async.h"
#include "protocol/wire.h"

namespace lumivane::relay::cluster {

struct DirectoryConfig {
    std::string redis_host = "127.0.0.1";
    unsigned short redis_port = 6379;
    // Sent with AUTH when not empty; never logged nor put in an error text.
    std::string redis_password;
    // This node's name in the directory: 1 to 64 letters, digits, '.', '_' or '-'.
    std::string node_id;
    // Keys the resume tokens' hashes (HMAC-SHA-256); the same on every node, at least 16 bytes.
    std::string cluster_secret;
    // Every call completes within this time of being made.
    std::chrono::milliseconds call_timeout{500};
    // While Redis is unreachable, one connection attempt at most this often; calls in between fail
    // at once.
    std::chrono::milliseconds reconnect_interval{250};
    // A node entry lives this long unless announced again (every 2 to 3 s).
    std::chrono::milliseconds node_ttl{10'000};
    // A Session entry lives this long unless refreshed. Best equal to the grace period: an origin
    // that dies leaves its Hosts that much time to resume on another node.
    std::chrono::milliseconds session_ttl{60'000};
};

enum class NodeState { Serving, Draining };

struct NodeInfo {
    std::string link;  // HOST:PORT of the node's link to other nodes
    NodeState state = NodeState::Serving;
    std::uint64_t load = 0;  // the node's own measure (its connections); compared between nodes
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// What any node may know of a Session.
struct SessionEntry {
    std::string origin;  // node id
    std::uint64_t epoch = 0;
    bool host_connected = true;  // false from the Host's loss until it resumes
    StreamDescription stream;
};

// A Session this node is the origin of, as it refreshes it.
struct OwnedSession {
    JoinCode code;
    std::uint64_t epoch = 0;
    ResumeToken token;  // hashed before it leaves this node
    StreamDescription stream;
};

enum class ClaimOutcome { Claimed, CodeTaken };

enum class RefreshOutcome {
    Refreshed,
    Restored,    // the entry was gone (Redis restarted empty) and is written anew
    Superseded,  // another node or epoch holds the code: this node is no longer the origin
};

struct TakeOver {
    enum Outcome { Taken, UnknownSession, WrongToken, StaleEpoch } outcome = UnknownSession;
    std::uint64_t epoch = 0;      // when Taken: the new epoch, now this node's
    std::string previous_origin;  // when Taken: the node whose Host connection is now stale
};

// A token bucket shared by every node: `capacity` tokens, refilled at `refill_per_second`.
struct TokenBucket {
    std::string name;  // for example "refused-join:203.0.113.7"
    double capacity = 1;
    double refill_per_second = 1;
};

// What `take_tokens` did: took one token from every bucket (or found one in each, when it only
// checked), or none because the bucket at index `empty` (the first one found short) had none.
struct TokensTaken {
    bool taken = false;
    std::size_t empty = 0;
};

// This node's number of slots of one cluster-wide cap, for `renew_slots`.
struct SlotCount {
    std::string counter;  // for example "connections:203.0.113.7"
    std::uint64_t count = 0;
};

// The number a node's connection IDs carry, so that any node can tell whose a client's packet is:
// derived from its name, the same on every node. Two names may share one (1 in 4 billion a pair);
// nodes notice and do not forward for it.
std::uint32_t node_server_id(std::string_view node_id);

class Directory {
  public:
    // Checks the configuration and starts the directory's thread; connects on first use.
    static Result<std::unique_ptr<Directory>> create(DirectoryConfig config);
    // Waiting calls complete with an error; a command under way finishes first (within the call
    // timeout).
    ~Directory();
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Writes this node's entry with a fresh expiry.
    asio::awaitable<Status> announce(NodeInfo node);
    // Another node's entry; none when it has expired.
    asio::awaitable<Result<std::optional<NodeInfo>>> node(std::string node_id);
    // Every node whose entry is live, this one included, by name.
    asio::awaitable<Result<std::map<std::string, NodeInfo>>> nodes();

    // Makes this node the origin of a new Session at epoch 1, unless the code is in use.
    asio::awaitable<Result<ClaimOutcome>> claim(JoinCode code, ResumeToken token,
                                                StreamDescription stream);
    // Renews the entries of Sessions whose Host is connected here (stream description included),
    // one outcome per Session in order. Sends them in batches.
    asio::awaitable<Result<std::vector<RefreshOutcome>>> refresh(
        std::vector<OwnedSession> sessions);
    // The Host is gone: the entry now expires after `grace`, ending the Session on every node,
    // unless the Host resumes. False when this node no longer owns that epoch.
    asio::awaitable<Result<bool>> host_lost(JoinCode code, std::uint64_t epoch,
                                            std::chrono::milliseconds grace);
    // Removes the entry; false when this node no longer owns that epoch.
    asio::awaitable<Result<bool>> end(JoinCode code, std::uint64_t epoch);

    asio::awaitable<Result<std::optional<SessionEntry>>> lookup(JoinCode code);
    // A Host resumes here: checks its token against the entry's hash (in constant time), then
    // takes the Session over if its epoch is still `seen_epoch` (from `lookup`).
    asio::awaitable<Result<TakeOver>> take_over(JoinCode code, ResumeToken token,
                                                std::uint64_t seen_epoch, StreamDescription stream);

    // Cluster-wide limits (refused Joins, for example): takes one token from every bucket if each
    // has one, else from none and names the bucket that had none. A bucket's entry expires once
    // it would be full again, so idle addresses cost Redis nothing. Redis uses its own clock, the
    // same for all. With `check_only`, takes nothing and answers as if it had.
    asio::awaitable<Result<TokensTaken>> take_tokens(std::vector<TokenBucket> buckets,
                                                     bool check_only = false);

    // Cluster-wide caps (connections or live Sessions per address): each node holds its own share
    // of a counter under a lease of `node_ttl`, so the shares of a node that died run out by
    // themselves. Takes a slot if the live shares add up to fewer than `cap`.
    asio::awaitable<Result<bool>> acquire_slot(std::string counter, std::uint64_t cap);
    // Gives one of this node's slots back.
    asio::awaitable<Status> release_slot(std::string counter);
    // This node's shares as they are now, every 2 to 3 s: renews their leases, writes them anew
    // after Redis lost them, and removes those with a count of 0.
    asio::awaitable<Status> renew_slots(std::vector<SlotCount> counts);

    // For metrics and readiness: whether the last command reached Redis, and how long it took.
    bool connected() const;
    std::chrono::microseconds last_round_trip() const;

  private:
    struct Impl;
    explicit Directory(std::unique_ptr<Impl> impl);

    // Queues `job` for the directory's thread, which runs it with OK when it may talk to Redis and
    // with the reason when not (deadline passed, Redis unreachable, directory closing).
    void submit(std::function<void(const Status&)> job);

    template <class T>
    asio::awaitable<Result<T>> call(std::function<Result<T>(Impl&)> work) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
            [this](auto handler, std::function<Result<T>(Impl&)> work) {
                using Completion = quic::detail::HandlerCompletion<Result<T>, decltype(handler)>;
                auto completion = std::make_shared<Completion>(std::move(handler));
                Impl* impl = impl_.get();
                submit([completion, impl, work = std::move(work)](const Status& go) {
                    completion->complete(go ? work(*impl) : Result<T>(fail(go.error())));
                });
            },
            asio::use_awaitable, std::move(work));
    }

    std::unique_ptr<Impl> impl_;
};

}  // namespace lumivane::relay::cluster
