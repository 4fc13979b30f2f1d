/*
 * Keeps the relay cluster's shared state in one Redis: node entries that expire unless announced
 * again, Session ownership entries, token buckets and per-node slot counters, each changed by a
 * Lua script so that an ownership check and its write happen in one step. Work reaches a single
 * worker thread through submit, which queues a Job with a deadline of submission time plus
 * call_timeout. run_jobs pops jobs in order and runs them against the one RedisClient, so the
 * client, config and current deadline are used only from that thread. A job that waited past its
 * deadline fails without a round trip, and closing the Directory makes the worker fail every job
 * still queued before the thread is joined. For resume tokens the directory stores only an HMAC of
 * code and token keyed with the cluster secret.
 */
#include "server/cluster/directory.h"

#include <gnutls/crypto.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <thread>

#include "server/cluster/redis_client.h"
#include "server/secrets.h"

namespace lumivane::relay::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using TokenHash = std::array<std::uint8_t, 32>;

// Sessions per refresh script: long enough to be cheap, short enough not to hold Redis up.
constexpr size_t REFRESH_BATCH = 200;

// Each script checks ownership and writes in one step; Redis runs scripts one at a time.
// Epochs are compared as the decimal strings they are stored as.
// KEYS: the node's entry, the set of node names. The set only lists names: an entry that expired
// is what says a node is gone, and NODES_SCRIPT drops its name then.
constexpr const char* ANNOUNCE_SCRIPT = R"lua(
redis.call('HSET', KEYS[1], 'link', ARGV[1], 'state', ARGV[2], 'load', ARGV[3])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
redis.call('SADD', KEYS[2], ARGV[5])
return 1
)lua";

// KEYS: the set of node names. ARGV: the entries' key prefix. Reads entries named by the set
// (undeclared keys: fine on one Redis, which is what the directory uses).
constexpr const char* NODES_SCRIPT = R"lua(
local out = {}
for _, id in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  local f = redis.call('HMGET', ARGV[1] .. id, 'link', 'state', 'load')
  if f[1] then
    table.insert(out, id)
    table.insert(out, f[1])
    table.insert(out, f[2] or 'serving')
    table.insert(out, f[3] or '0')
  else
    redis.call('SREM', KEYS[1], id)
  end
end
return out
)lua";

// ARGV: origin, first epoch, token hash, stream, expiry. Answers 0 when any entry exists under the
// code, even one whose Host is away, so a code cannot be claimed while its entry lives.
constexpr const char* CLAIM_SCRIPT = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HSET', KEYS[1], 'origin', ARGV[1], 'epoch', ARGV[2], 'token', ARGV[3],
           'stream', ARGV[4], 'host', 1)
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 1
)lua";

// ARGV: origin, expiry, then epoch, token hash and stream for each key. An entry that is gone is
// written anew (Redis lost it); one held by another owner is left alone.
constexpr const char* REFRESH_SCRIPT = R"lua(
local out = {}
for i, key in ipairs(KEYS) do
  local epoch, token, stream = ARGV[3 * i], ARGV[3 * i + 1], ARGV[3 * i + 2]
  local now = redis.call('HMGET', key, 'origin', 'epoch', 'token')
  if not now[2] then
    redis.call('HSET', key, 'origin', ARGV[1], 'epoch', epoch, 'token', token, 'stream', stream,
               'host', 1)
    redis.call('PEXPIRE', key, ARGV[2])
    out[i] = 2
  elseif now[1] == ARGV[1] and now[2] == epoch and now[3] == token then
    redis.call('HSET', key, 'stream', stream, 'host', 1)
    redis.call('PEXPIRE', key, ARGV[2])
    out[i] = 1
  else
    out[i] = 0
  end
end
return out
)lua";

// ARGV: origin, epoch, expiry. Marks the Host away and lets the entry expire after the grace
// period.
constexpr const char* HOST_LOST_SCRIPT = R"lua(
local now = redis.call('HMGET', KEYS[1], 'origin', 'epoch')
if now[1] ~= ARGV[1] or now[2] ~= ARGV[2] then return 0 end
redis.call('HSET', KEYS[1], 'host', 0)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

// ARGV: origin, epoch. Deletes the entry only for the owner at that epoch; once another node has
// taken the Session over, the old owner's end answers 0 and changes nothing.
constexpr const char* END_SCRIPT = R"lua(
local now = redis.call('HMGET', KEYS[1], 'origin', 'epoch')
if now[1] ~= ARGV[1] or now[2] ~= ARGV[2] then return 0 end
redis.call('DEL', KEYS[1])
return 1
)lua";

// ARGV: new origin, seen epoch, token hash, stream, expiry. The caller has checked the token's
// hash; the script makes sure nothing changed since it read the entry. Answers {new epoch,
// previous origin}, {0} when the entry is gone, {-1} when its epoch or token moved on.
constexpr const char* TAKE_OVER_SCRIPT = R"lua(
local now = redis.call('HMGET', KEYS[1], 'epoch', 'token', 'origin')
if not now[1] then return {0} end
if now[1] ~= ARGV[2] or now[2] ~= ARGV[3] then return {-1} end
local epoch = tonumber(now[1]) + 1
redis.call('HSET', KEYS[1], 'origin', ARGV[1], 'epoch', epoch, 'stream', ARGV[4], 'host', 1)
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return {epoch, now[3]}
)lua";

// ARGV: capacity and refill per second for each key, then 1 to check only. Checks every bucket
// before it charges any; answers 0 when it took the tokens (or would have), else the (1-based)
// number of the first bucket found short.
constexpr const char* TAKE_TOKENS_SCRIPT = R"lua(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local levels = {}
for i, key in ipairs(KEYS) do
  local capacity, per_ms = tonumber(ARGV[2 * i - 1]), tonumber(ARGV[2 * i]) / 1000
  local state = redis.call('HMGET', key, 'tokens', 'at')
  local tokens = tonumber(state[1]) or capacity
  local at = tonumber(state[2]) or now
  tokens = math.min(capacity, tokens + math.max(0, now - at) * per_ms)
  if tokens < 1 then return i end
  levels[i] = tokens - 1
end
if ARGV[2 * #KEYS + 1] == '1' then return 0 end
for i, key in ipairs(KEYS) do
  local capacity, per_ms = tonumber(ARGV[2 * i - 1]), tonumber(ARGV[2 * i]) / 1000
  redis.call('HSET', key, 'tokens', levels[i], 'at', now)
  redis.call('PEXPIRE', key, math.ceil((capacity - levels[i]) / per_ms) + 1)
end
return 0
)lua";

// A counter's hash holds one share a node: "<count> <lease deadline in Redis' ms>". Shares past
// their deadline are dropped as they are met; the key lives as long as its longest lease.
constexpr const char* SLOT_PRELUDE = R"lua(
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local function set_share(key, count, ttl)
  redis.call('HSET', key, ARGV[1], count .. ' ' .. (now + ttl))
  if redis.call('PTTL', key) < ttl then redis.call('PEXPIRE', key, ttl) end
end
)lua";

// ARGV: node, cap, lease.
const std::string ACQUIRE_SLOT_SCRIPT = std::string(SLOT_PRELUDE) + R"lua(
local shares = redis.call('HGETALL', KEYS[1])
local total, mine = 0, 0
for i = 1, #shares, 2 do
  local count, deadline = string.match(shares[i + 1], '^(%d+) (%d+)$')
  if not count or tonumber(deadline) < now then
    redis.call('HDEL', KEYS[1], shares[i])
  else
    total = total + tonumber(count)
    if shares[i] == ARGV[1] then mine = tonumber(count) end
  end
end
if total >= tonumber(ARGV[2]) then return 0 end
set_share(KEYS[1], mine + 1, tonumber(ARGV[3]))
return 1
)lua";

// ARGV: node, lease.
const std::string RELEASE_SLOT_SCRIPT = std::string(SLOT_PRELUDE) + R"lua(
local share = redis.call('HGET', KEYS[1], ARGV[1])
local count = share and tonumber(string.match(share, '^(%d+) ')) or 0
if count <= 1 then redis.call('HDEL', KEYS[1], ARGV[1]) return 1 end
set_share(KEYS[1], count - 1, tonumber(ARGV[2]))
return 1
)lua";

// ARGV: node, lease, then the count for each key.
const std::string RENEW_SLOTS_SCRIPT = std::string(SLOT_PRELUDE) + R"lua(
for i, key in ipairs(KEYS) do
  local count = tonumber(ARGV[2 + i])
  if count == 0 then redis.call('HDEL', key, ARGV[1])
  else set_share(key, count, tonumber(ARGV[2])) end
end
return 1
)lua";

// One key per join code: the prefix followed by the code's characters, so a code has at most one
// entry.
std::string session_key(const JoinCode& code) {
    return "session:" + std::string(code.chars());
}
// A node's entry lives under this prefix followed by its id; NODES_SCRIPT gets the prefix as ARGV
// to build the same keys from the set's names.
constexpr char NODE_KEY_PREFIX[] = "node:";
constexpr char NODES_KEY[] = "nodes";

std::string node_key(const std::string& id) {
    return NODE_KEY_PREFIX + id;
}

// In Redis, PEXPIRE with zero or a negative time deletes the key at once, so durations are clamped
// to at least 1 ms; a grace of 0 ms becomes "1".
std::string milliseconds_text(std::chrono::milliseconds duration) {
    return std::to_string(std::max<std::int64_t>(duration.count(), 1));
}

// The bytes of write_stream_description, kept as-is in a hash field; stream_from reads them back.
std::string stream_bytes(const StreamDescription& stream) {
    Bytes out;
    write_stream_description(out, stream);
    return {out.begin(), out.end()};
}

Result<StreamDescription> stream_from(const std::string& bytes) {
    WireReader reader(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto stream = read_stream_description(reader);
    // Trailing bytes count as malformed too, so a field must hold exactly one description.
    if (!stream || !reader.at_end()) {
        return fail("the directory holds a malformed stream description");
    }
    return *stream;
}

// Epochs come back from HMGET as strings, so decimal digit strings are accepted as well as
// non-negative integer replies; negatives and anything else give nullopt.
std::optional<std::uint64_t> number_from(const RedisReply& reply) {
    if (reply.type == RedisReply::Integer && reply.integer >= 0) {
        return static_cast<std::uint64_t>(reply.integer);
    }
    // 19 digits always fit in a uint64, whose largest value is about 1.8e19, so stoull cannot go
    // out of range; any 20-digit text is refused, even one that would fit.
    if (reply.type != RedisReply::String || reply.text.empty() || reply.text.size() > 19 ||
        !std::all_of(reply.text.begin(), reply.text.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoull(reply.text);
}

// Sets only the outcome; epoch and previous_origin keep their defaults.
TakeOver refusal(TakeOver::Outcome outcome) {
    TakeOver refused;
    refused.outcome = outcome;
    return refused;
}

// Ids go into Redis keys and are compared inside scripts; "relay-1.eu" passes, while "", "relay 1"
// and "a:b" fail.
bool valid_node_id(const std::string& id) {
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

}  // namespace

struct Directory::Impl {
    // A queued call: run gets an empty Status to do its work, or a failure when the directory
    // closed or the deadline passed before the job started.
    struct Job {
        Clock::time_point deadline;
        std::function<void(const Status&)> run;
    };

    explicit Impl(DirectoryConfig c)
        : config(std::move(c)),
          redis(config.redis_host, config.redis_port, config.redis_password,
                config.reconnect_interval) {}

    // Worker thread only, from here to `deadline`.
    const DirectoryConfig config;
    RedisClient redis;
    Clock::time_point deadline;

    // Guards jobs and closing; wake is signalled both for a new job and for closing.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool closing = false;
    // Written by the worker after each command, read without the mutex by connected() and
    // last_round_trip().
    std::atomic<bool> connected{false};
    std::atomic<std::int64_t> round_trip_us{0};
    std::thread worker;

    void run_jobs();

    // Every Redis call passes here, bounded by the running job's deadline; connection state and
    // round trip are published afterwards, after failures as well.
    Result<RedisReply> command(const std::vector<std::string>& args) {
        auto reply = redis.command(args, deadline);
        connected = redis.connected();
        round_trip_us = redis.last_round_trip().count();
        return reply;
    }

    // The full script text is sent each time, then the key count, keys and arguments:
    // eval(END_SCRIPT, {key}, {origin, "3"}) sends EVAL, the script, "1", key, origin, "3".
    Result<RedisReply> eval(const char* script, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) {
        std::vector<std::string> words = {"EVAL", script, std::to_string(keys.size())};
        words.insert(words.end(), keys.begin(), keys.end());
        words.insert(words.end(), args.begin(), args.end());
        return command(words);
    }

    // A transport error stays an error; any answer other than integer 1 is false, which is how the
    // scripts report a failed ownership check.
    Result<bool> eval_flag(const char* script, const std::vector<std::string>& keys,
                           const std::vector<std::string>& args) {
        auto reply = eval(script, keys, args);
        if (!reply) {
            return fail(reply.error());
        }
        return reply->type == RedisReply::Integer && reply->integer == 1;
    }

    // Bound to the Session's code as well as keyed by the cluster's secret: whoever can write to
    // Redis cannot move one Session's hash onto another code and resume that one with a token of
    // their own.
    TokenHash token_hash(const JoinCode& code, const ResumeToken& token) const {
        static constexpr std::string_view LABEL = "lumivane resume token v2";
        // The message is the label, a NUL, the code's characters and the token's bytes; the NUL
        // keeps the label from running into the code.
        std::string message;
        message.reserve(LABEL.size() + 1 + code.chars().size() + token.bytes.size());
        message.append(LABEL);
        message.push_back('\0');
        message.append(code.chars());
        message.append(reinterpret_cast<const char*>(token.bytes.data()), token.bytes.size());
        TokenHash hash{};
        // HMAC-SHA-256 cannot fail with a valid algorithm and buffers.
        gnutls_hmac_fast(GNUTLS_MAC_SHA256, config.cluster_secret.data(),
                         config.cluster_secret.size(), message.data(), message.size(),
                         hash.data());
        return hash;
    }
    // The same 32 bytes as a string, the form the scripts compare byte for byte with the stored
    // 'token' field.
    std::string token_hash_bytes(const JoinCode& code, const ResumeToken& token) const {
        const TokenHash hash = token_hash(code, token);
        return {hash.begin(), hash.end()};
    }
};

// Returns only once closing is set and the queue is empty, so every job queued before the close
// still gets its callback run.
void Directory::Impl::run_jobs() {
    // hiredis writes with write(2): a connection that Redis closed would raise SIGPIPE, which must
    // not end the relay. Blocked on this thread, the write fails with EPIPE instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
        Job job;
        bool closed = false;
        {
            std::unique_lock lock(mutex);
            while (!closing && jobs.empty()) {
                // With a live connection, or no retry time scheduled by the client, the thread
                // sleeps until a job arrives or the directory closes.
                if (redis.connected() || redis.next_attempt() == Clock::time_point{}) {
                    wake.wait(lock);
                    continue;
                }
                // Disconnected after use: try again in the background, so that the first call
                // after Redis returns finds a connection.
                if (wake.wait_until(lock, redis.next_attempt()) == std::cv_status::timeout &&
                    jobs.empty() && !closing) {
                    // Reconnecting happens with the mutex released, so submit does not wait on a
                    // connect; deadline bounds the attempt by one call_timeout.
                    lock.unlock();
                    deadline = Clock::now() + config.call_timeout;
                    redis.reconnect_if_due(deadline);
                    connected = redis.connected();
                    lock.lock();
                }
            }
            // The loop only leaves the wait with a job queued or closing set, so an empty queue
            // here means closing.
            if (jobs.empty()) {
                return;  // closing
            }
            job = std::move(jobs.front());
            jobs.pop_front();
            // Read under the lock: once closing is set, each remaining job gets the closed failure
            // instead of a Redis call.
            closed = closing;
        }
        if (closed) {
            job.run(fail("the cluster directory is closed"));
        } else if (Clock::now() >= job.deadline) {
            job.run(fail(redis.name() + " did not answer in time"));
        } else {
            // command bounds each round trip by this job's own deadline.
            deadline = job.deadline;
            job.run({});
        }
    }
}

// Checks the configuration before any thread starts, so a bad config costs nothing.
Result<std::unique_ptr<Directory>> Directory::create(DirectoryConfig config) {
    if (!valid_node_id(config.node_id)) {
        return fail("invalid node id \"" + config.node_id +
                    "\": use 1 to 64 letters, digits, '.', '_' or '-'");
    }
    if (config.cluster_secret.size() < 16) {
        return fail("the cluster secret is too short: it needs at least 16 bytes");
    }
    if (config.call_timeout.count() <= 0) {
        return fail("the directory's call timeout must be positive");
    }
    auto impl = std::make_unique<Impl>(std::move(config));
    Impl* raw = impl.get();
    // The thread uses the raw Impl pointer; the destructor joins it in its body, before impl_ is
    // destroyed.
    impl->worker = std::thread([raw] { raw->run_jobs(); });
    return std::unique_ptr<Directory>(new Directory(std::move(impl)));
}

Directory::Directory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Jobs still queued run with the closed failure before join returns.
Directory::~Directory() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->closing = true;
    }
    impl_->wake.notify_all();
    impl_->worker.join();
}

// A queued job's deadline starts now, so waiting in the queue counts against call_timeout.
void Directory::submit(std::function<void(const Status&)> job) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->closing) {
            impl_->jobs.push_back({Clock::now() + impl_->config.call_timeout, std::move(job)});
            impl_->wake.notify_one();
            return;
        }
    }
    // Once closed, the job fails on the caller's thread, after the lock is released.
    job(fail("the cluster directory is closed"));
}

bool Directory::connected() const {
    return impl_->connected;
}

std::chrono::microseconds Directory::last_round_trip() const {
    return std::chrono::microseconds(impl_->round_trip_us.load());
}

// Writes link, state and load, renews the entry's node_ttl expiry and adds the id to the set of
// names; a node that stops announcing drops out once the entry expires.
asio::awaitable<Status> Directory::announce(NodeInfo node) {
    return call<void>([node = std::move(node)](Impl& impl) -> Status {
        auto written =
            impl.eval(ANNOUNCE_SCRIPT, {node_key(impl.config.node_id), NODES_KEY},
                      {node.link, node.state == NodeState::Serving ? "serving" : "draining",
                       std::to_string(node.load), milliseconds_text(impl.config.node_ttl),
                       impl.config.node_id});
        if (!written) {
            return fail(written.error());
        }
        return {};
    });
}

asio::awaitable<Result<std::optional<NodeInfo>>> Directory::node(std::string node_id) {
    return call<std::optional<NodeInfo>>(
        [node_id = std::move(node_id)](Impl& impl) -> Result<std::optional<NodeInfo>> {
            // A nil link means the entry expired, giving an empty optional; any state other than
            // "draining" counts as Serving and an unreadable load as 0.
            auto reply = impl.command({"HMGET", node_key(node_id), "link", "state", "load"});
            if (!reply) {
                return fail(reply.error());
            }
            const auto& fields = reply->elements;
            if (fields.size() != 3 || fields[0].is_nil()) {
                return std::optional<NodeInfo>();
            }
            NodeInfo node;
            node.link = fields[0].text;
            node.state = fields[1].text == "draining" ? NodeState::Draining : NodeState::Serving;
            node.load = number_from(fields[2]).value_or(0);
            return std::optional<NodeInfo>(std::move(node));
        });
}

asio::awaitable<Result<std::map<std::string, NodeInfo>>> Directory::nodes() {
    return call<std::map<std::string, NodeInfo>>(
        [](Impl& impl) -> Result<std::map<std::string, NodeInfo>> {
            // NODES_SCRIPT also removes names whose entries have expired, so each call prunes the
            // set.
            auto reply = impl.eval(NODES_SCRIPT, {NODES_KEY}, {NODE_KEY_PREFIX});
            if (!reply) {
                return fail(reply.error());
            }
            const auto& fields = reply->elements;
            // The script answers flat quadruples of id, link, state and load.
            if (reply->type != RedisReply::Array || fields.size() % 4 != 0) {
                return fail("the directory holds a malformed list of nodes");
            }
            std::map<std::string, NodeInfo> nodes;
            for (std::size_t i = 0; i < fields.size(); i += 4) {
                nodes[fields[i].text] = NodeInfo{
                    fields[i + 1].text,
                    fields[i + 2].text == "draining" ? NodeState::Draining : NodeState::Serving,
                    number_from(fields[i + 3]).value_or(0)};
            }
            return nodes;
        });
}

// HMAC-SHA-256 keyed with the fixed label over the node id; the first four digest bytes,
// big-endian, make the number. No secret is involved, so every node computes the same value for a
// given id.
std::uint32_t node_server_id(std::string_view node_id) {
    static constexpr char kLabel[] = "node server ID";
    std::array<std::uint8_t, 32> digest{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, kLabel, sizeof kLabel - 1, node_id.data(), node_id.size(),
                     digest.data());
    return static_cast<std::uint32_t>(digest[0]) << 24 |
           static_cast<std::uint32_t>(digest[1]) << 16 |
           static_cast<std::uint32_t>(digest[2]) << 8 | digest[3];
}

asio::awaitable<Result<ClaimOutcome>> Directory::claim(JoinCode code, ResumeToken token,
                                                       StreamDescription stream) {
    return call<ClaimOutcome>([=](Impl& impl) -> Result<ClaimOutcome> {
        // A new Session starts at epoch "1", so its first take-over makes it 2.
        auto claimed =
            impl.eval_flag(CLAIM_SCRIPT, {session_key(code)},
                           {impl.config.node_id, "1", impl.token_hash_bytes(code, token),
                            stream_bytes(stream), milliseconds_text(impl.config.session_ttl)});
        if (!claimed) {
            return fail(claimed.error());
        }
        return *claimed ? ClaimOutcome::Claimed : ClaimOutcome::CodeTaken;
    });
}

asio::awaitable<Result<std::vector<RefreshOutcome>>> Directory::refresh(
    std::vector<OwnedSession> sessions) {
    return call<std::vector<RefreshOutcome>>(
        [sessions = std::move(sessions)](Impl& impl) -> Result<std::vector<RefreshOutcome>> {
            std::vector<RefreshOutcome> outcomes;
            // Batches of REFRESH_BATCH: 450 sessions run as three scripts of 200, 200 and 50.
            for (size_t first = 0; first < sessions.size(); first += REFRESH_BATCH) {
                const size_t end = std::min(sessions.size(), first + REFRESH_BATCH);
                std::vector<std::string> keys;
                std::vector<std::string> args = {impl.config.node_id,
                                                 milliseconds_text(impl.config.session_ttl)};
                for (size_t i = first; i < end; ++i) {
                    keys.push_back(session_key(sessions[i].code));
                    // The script reads key i's triple at ARGV[3i] to ARGV[3i+2], after origin and
                    // expiry; for the second key that is ARGV[6] to ARGV[8], matching this push
                    // order.
                    args.push_back(std::to_string(sessions[i].epoch));
                    args.push_back(impl.token_hash_bytes(sessions[i].code, sessions[i].token));
                    args.push_back(stream_bytes(sessions[i].stream));
                }
                auto reply = impl.eval(REFRESH_SCRIPT, keys, args);
                // A failed batch ends the call with an error; batches already sent stay applied in
                // Redis.
                if (!reply) {
                    return fail(reply.error());
                }
                // One answer per key, in key order, so outcomes line up with sessions.
                if (reply->elements.size() != keys.size()) {
                    return fail(impl.redis.name() + " answered a refresh with the wrong count");
                }
                for (const RedisReply& outcome : reply->elements) {
                    // 1 kept the entry, 2 wrote it anew after Redis lost it, anything else means
                    // another owner or epoch holds it.
                    outcomes.push_back(outcome.integer == 1   ? RefreshOutcome::Refreshed
                                       : outcome.integer == 2 ? RefreshOutcome::Restored
                                                              : RefreshOutcome::Superseded);
                }
            }
            return outcomes;
        });
}

asio::awaitable<Result<bool>> Directory::host_lost(JoinCode code, std::uint64_t epoch,
                                                   std::chrono::milliseconds grace) {
    // Only the owner at that epoch can mark the Host away; the entry then expires after grace
    // unless a refresh sets host back to 1 and renews it.
    return call<bool>([code, epoch, grace](Impl& impl) {
        return impl.eval_flag(
            HOST_LOST_SCRIPT, {session_key(code)},
            {impl.config.node_id, std::to_string(epoch), milliseconds_text(grace)});
    });
}

asio::awaitable<Result<bool>> Directory::end(JoinCode code, std::uint64_t epoch) {
    return call<bool>([code, epoch](Impl& impl) {
        return impl.eval_flag(END_SCRIPT, {session_key(code)},
                              {impl.config.node_id, std::to_string(epoch)});
    });
}

asio::awaitable<Result<std::optional<SessionEntry>>> Directory::lookup(JoinCode code) {
    return call<std::optional<SessionEntry>>(
        [code](Impl& impl) -> Result<std::optional<SessionEntry>> {
            auto reply =
                impl.command({"HMGET", session_key(code), "origin", "epoch", "host", "stream"});
            if (!reply) {
                return fail(reply.error());
            }
            const auto& fields = reply->elements;
            if (fields.size() != 4 || fields[0].is_nil() || fields[1].is_nil()) {
                return std::optional<SessionEntry>();
            }
            auto epoch = number_from(fields[1]);
            auto stream = stream_from(fields[3].text);
            if (!epoch || !stream) {
                return fail("the directory's entry for " + display(code) + " is malformed");
            }
            return std::optional<SessionEntry>(
                SessionEntry{fields[0].text, *epoch, fields[2].text != "0", *stream});
        });
}

asio::awaitable<Result<TakeOver>> Directory::take_over(JoinCode code, ResumeToken token,
                                                       std::uint64_t seen_epoch,
                                                       StreamDescription stream) {
    // Two steps: the token is checked here against the stored hash, then the script rechecks epoch
    // and token atomically, so a change between the two reads is refused.
    return call<TakeOver>([=](Impl& impl) -> Result<TakeOver> {
        const std::string key = session_key(code);
        auto entry = impl.command({"HMGET", key, "epoch", "token"});
        if (!entry) {
            return fail(entry.error());
        }
        const auto& fields = entry->elements;
        if (fields.size() != 2 || fields[0].is_nil()) {
            return refusal(TakeOver::UnknownSession);
        }
        // An unreadable epoch gives nullopt, which never equals seen_epoch, and is answered as
        // StaleEpoch.
        if (number_from(fields[0]) != seen_epoch) {
            return refusal(TakeOver::StaleEpoch);
        }
        const TokenHash hash = impl.token_hash(code, token);
        const auto& stored = fields[1].text;
        if (!equal_in_constant_time(
                hash,
                std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()))) {
            return refusal(TakeOver::WrongToken);
        }
        // The stored bytes equal the hash just checked; the script compares them with the field
        // again, so a token replaced meanwhile is caught.
        auto taken = impl.eval(TAKE_OVER_SCRIPT, {key},
                               {impl.config.node_id, std::to_string(seen_epoch), stored,
                                stream_bytes(stream), milliseconds_text(impl.config.session_ttl)});
        if (!taken) {
            return fail(taken.error());
        }
        const auto& answer = taken->elements;
        if (answer.empty() || answer[0].type != RedisReply::Integer) {
            return fail(impl.redis.name() + " answered a take-over oddly");
        }
        if (answer[0].integer == 0) {
            return refusal(TakeOver::UnknownSession);
        }
        // -1 covers both a moved epoch and a replaced token; both are reported as StaleEpoch.
        if (answer[0].integer < 0) {
            return refusal(TakeOver::StaleEpoch);
        }
        TakeOver taken_over;
        taken_over.outcome = TakeOver::Taken;
        // The script's new epoch: seen_epoch 4 becomes 5.
        taken_over.epoch = static_cast<std::uint64_t>(answer[0].integer);
        taken_over.previous_origin = answer.size() > 1 ? answer[1].text : std::string();
        return taken_over;
    });
}

asio::awaitable<Result<TokensTaken>> Directory::take_tokens(std::vector<TokenBucket> buckets,
                                                            bool check_only) {
    // Bad buckets are rejected before anything is queued.
    for (const TokenBucket& bucket : buckets) {
        if (!(bucket.capacity >= 1) || !(bucket.refill_per_second > 0)) {
            // A configuration mistake, answered without a round trip.
            co_return fail("token bucket " + bucket.name +
                           " needs a capacity of at least 1 and a positive refill rate");
        }
    }
    auto work = [buckets = std::move(buckets), check_only](Impl& impl) -> Result<TokensTaken> {
        std::vector<std::string> keys, args;
        for (const TokenBucket& bucket : buckets) {
            keys.push_back("bucket:" + bucket.name);
            args.push_back(std::to_string(bucket.capacity));
            args.push_back(std::to_string(bucket.refill_per_second));
        }
        args.push_back(check_only ? "1" : "0");
        // For capacity 10 and refill 5 per second, 2 tokens left 400 ms ago refill to 4 and taking
        // one leaves 3; the key then expires after ceil(7 / 0.005) + 1 = 1401 ms, the time to fill
        // up, and a missing key reads as full.
        auto reply = impl.eval(TAKE_TOKENS_SCRIPT, keys, args);
        if (!reply) {
            return fail(reply.error());
        }
        const std::int64_t short_one = reply->type == RedisReply::Integer ? reply->integer : -1;
        // 0 means all were taken, or would have been when check_only; n from 1 to the count names
        // the first short bucket.
        if (short_one < 0 || short_one > static_cast<std::int64_t>(buckets.size())) {
            return fail("the directory answered a token bucket script with something else");
        }
        if (short_one == 0) {
            return TokensTaken{true, 0};
        }
        // If the second of two buckets is short, the script answers 2 and the result holds index
        // 1.
        return TokensTaken{false, static_cast<std::size_t>(short_one - 1)};
    };
    auto taken = call<TokensTaken>(std::move(work));
    co_return co_await std::move(taken);
}

// Counts live shares and adds one to this node's if the total is below cap: with cap 3, this
// node's live "2 ..." share and another node's expired one, the expired share is dropped, the
// total is 2, and this node's becomes "3 <now + node_ttl>".
asio::awaitable<Result<bool>> Directory::acquire_slot(std::string counter, std::uint64_t cap) {
    return call<bool>([counter = std::move(counter), cap](Impl& impl) {
        return impl.eval_flag(
            ACQUIRE_SLOT_SCRIPT.c_str(), {"slots:" + counter},
            {impl.config.node_id, std::to_string(cap), milliseconds_text(impl.config.node_ttl)});
    });
}

// Drops this node's share when its count is 1 or less, otherwise lowers it by one and renews its
// lease; the script answers 1 either way, so only a Redis error fails the Status.
asio::awaitable<Status> Directory::release_slot(std::string counter) {
    return call<void>([counter = std::move(counter)](Impl& impl) -> Status {
        auto released =
            impl.eval_flag(RELEASE_SLOT_SCRIPT.c_str(), {"slots:" + counter},
                           {impl.config.node_id, milliseconds_text(impl.config.node_ttl)});
        if (!released) {
            return fail(released.error());
        }
        return {};
    });
}

// Sets each counter's share for this node to the given count with a fresh node_ttl lease, or
// removes it when the count is 0, in batches of REFRESH_BATCH; a share left unrenewed is dropped
// once its lease deadline passes.
asio::awaitable<Status> Directory::renew_slots(std::vector<SlotCount> counts) {
    return call<void>([counts = std::move(counts)](Impl& impl) -> Status {
        for (size_t first = 0; first < counts.size(); first += REFRESH_BATCH) {
            std::vector<std::string> keys;
            std::vector<std::string> args = {impl.config.node_id,
                                             milliseconds_text(impl.config.node_ttl)};
            for (size_t i = first; i < std::min(counts.size(), first + REFRESH_BATCH); ++i) {
                keys.push_back("slots:" + counts[i].counter);
                args.push_back(std::to_string(counts[i].count));
            }
            if (auto renewed = impl.eval(RENEW_SLOTS_SCRIPT.c_str(), keys, args); !renewed) {
                return fail(renewed.error());
            }
        }
        return {};
    });
}

}  // namespace lumivane::relay::cluster
