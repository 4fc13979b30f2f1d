/*
 * Keeps one blocking hiredis connection to Redis and runs each command under a caller's deadline,
 * turning replies into `RedisReply` values and every failure into text that names `name_` ("Redis
 * at host:port"), never the password. When a connect or command fails, `lost` drops the context
 * and sets `next_attempt_` one `reconnect_interval_` later. Until then `command` fails at once
 * with `last_error_`. After that, the next `command` (or `reconnect_if_due`) connects again and
 * sends AUTH, all inside that command's deadline. Each command sets the socket timeout to whatever
 * is left of its deadline.
 */
#include "server/cluster/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace lumivane::relay::cluster {
namespace {

// Clamped to 1 ms so an almost spent deadline still gives a positive timeout; 1'500'000 µs becomes
// {1 s, 500000 µs}.
timeval to_timeval(std::chrono::microseconds duration) {
    duration = std::max(duration, std::chrono::microseconds(1000));
    return timeval{static_cast<time_t>(duration.count() / 1'000'000),
                   static_cast<suseconds_t>(duration.count() % 1'000'000)};
}

// Zero or negative once the deadline has passed; callers check for that before using it.
std::chrono::microseconds left_until(RedisClient::Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                 RedisClient::Clock::now());
}

struct ReplyFree {
    void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Converts arrays recursively. Nil and error replies fall through to a default-constructed
// `RedisReply`; `command` turns errors into failures before it gets here.
RedisReply convert(const redisReply& reply) {
    RedisReply out;
    switch (reply.type) {
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Integer;
            out.integer = reply.integer;
            break;
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            out.type = reply.type == REDIS_REPLY_STRING ? RedisReply::String : RedisReply::Status;
            out.text.assign(reply.str, reply.len);
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Array;
            for (size_t i = 0; i < reply.elements; ++i) {
                out.elements.push_back(convert(*reply.element[i]));
            }
            break;
        default:
            break;
    }
    return out;
}

// Whether the other end has closed an idle connection (Redis sends nothing unasked).
bool peer_closed(int fd) {
    char byte;
    // MSG_PEEK leaves any byte in the socket for hiredis, and MSG_DONTWAIT keeps the check from
    // blocking. An open, idle connection gives EAGAIN or EWOULDBLOCK, while 0 means the peer
    // closed it.
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

struct RedisClient::Context {
    struct Free {
        void operator()(redisContext* context) const { redisFree(context); }
    };
    std::unique_ptr<redisContext, Free> handle;
};

RedisClient::RedisClient(std::string host, unsigned short port, std::string password,
                         std::chrono::milliseconds reconnect_interval)
    : host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      reconnect_interval_(reconnect_interval),
      name_("Redis at " + host_ + ":" + std::to_string(port_)) {}

RedisClient::~RedisClient() = default;

bool RedisClient::connected() const {
    return context_ != nullptr;
}

// Drops the connection, keeps `why` for the calls that fail at once before `next_attempt_`, and
// schedules that attempt.
Status RedisClient::lost(const std::string& why) {
    context_.reset();
    last_error_ = why;
    next_attempt_ = Clock::now() + reconnect_interval_;
    return fail(why);
}

Status RedisClient::connect(Clock::time_point deadline) {
    const auto left = left_until(deadline);
    if (left.count() <= 0) {
        return fail(name_ + " did not answer in time");
    }
    auto context = std::make_unique<Context>();
    // The connect may use all the time left before the caller's deadline.
    context->handle.reset(redisConnectWithTimeout(host_.c_str(), port_, to_timeval(left)));
    if (!context->handle) {
        return lost("cannot reach " + name_ + ": out of memory");
    }
    if (context->handle->err != 0) {
        return lost("cannot reach " + name_ + ": " + context->handle->errstr);
    }
    redisEnableKeepAlive(context->handle.get());
    // `context_` is set before AUTH because `command` sends it over `context_`; a failed AUTH then
    // goes through `lost`.
    context_ = std::move(context);
    if (!password_.empty()) {
        // The password goes only into the command; a refusal is reported without it.
        auto answer = command({"AUTH", password_}, deadline);
        if (!answer) {
            return lost(answer.error().starts_with(name_ + " refused")
                            ? name_ + " refused the password"
                            : answer.error());
        }
    }
    return {};
}

// The error is dropped because `lost` already stored it in `last_error_` for the next call.
void RedisClient::reconnect_if_due(Clock::time_point deadline) {
    if (!context_ && Clock::now() >= next_attempt_) {
        (void)connect(deadline);
    }
}

Result<RedisReply> RedisClient::command(const std::vector<std::string>& args,
                                        Clock::time_point deadline) {
    // A connection that Redis closed while idle (a restart, a client timeout) is made anew before
    // the command, rather than failing a call that was never sent.
    if (context_ && peer_closed(context_->handle->fd)) {
        context_.reset();
        // Setting `next_attempt_` to now lets the reconnect below happen right away, without
        // waiting out the interval.
        next_attempt_ = Clock::now();
    }
    if (!context_) {
        if (Clock::now() < next_attempt_) {
            return fail(last_error_);
        }
        if (auto made = connect(deadline); !made) {
            return fail(made.error());
        }
    }
    const auto left = left_until(deadline);
    if (left.count() <= 0) {
        return fail(name_ + " did not answer in time");
    }
    redisContext* context = context_->handle.get();
    // hiredis blocks on the socket, so its timeout is what keeps the call inside its deadline.
    redisSetTimeout(context, to_timeval(left));
    // Lengths go with the pointers, so arguments holding NUL or binary bytes reach Redis whole.
    std::vector<const char*> argv;
    std::vector<size_t> lengths;
    for (const std::string& arg : args) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    const auto sent = Clock::now();
    ReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) {
        // A null reply within 2 ms of the deadline counts as a timeout. Either way the connection
        // is dropped, since a late reply could still arrive on it.
        if (Clock::now() + std::chrono::milliseconds(2) >= deadline) {
            return fail(lost(name_ + " did not answer in time").error());
        }
        return fail(lost("lost the connection to " + name_ + ": " + context->errstr).error());
    }
    // Measured only for commands that got a reply.
    last_round_trip_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent);
    // An error reply leaves the connection in place: Redis answered, so the connection stays
    // usable.
    if (reply->type == REDIS_REPLY_ERROR) {
        return fail(name_ + " refused " + args.front() + ": " +
                    std::string(reply->str, reply->len));
    }
    return convert(*reply);
}

}  // namespace lumivane::relay::cluster
