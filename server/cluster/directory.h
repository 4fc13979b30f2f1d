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
#include <memory>
#include <optional>
#include <string>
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
