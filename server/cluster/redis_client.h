// A blocking Redis connection with deadlines, for the directory's own thread: every command
// returns by its deadline, a lost connection is dropped and made again on a later command (at
// most once per reconnect interval, failing at once in between), and replies arrive as plain
// values. Not thread-safe: one thread owns it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::relay::cluster {

struct RedisReply {
    enum Type { Nil, Integer, String, Array, Status } type = Nil;
    long long integer = 0;
    std::string text;  // String and Status
    std::vector<RedisReply> elements;

    bool is_nil() const { return type == Nil; }
};

class RedisClient {
  public:
    using Clock = std::chrono::steady_clock;

    RedisClient(std::string host, unsigned short port, std::string password,
                std::chrono::milliseconds reconnect_interval);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // The reply, or why not: unreachable, no answer by the deadline, or Redis' error reply. An
    // error reply keeps the connection; anything else drops it.
    Result<RedisReply> command(const std::vector<std::string>& args, Clock::time_point deadline);

    // Connects if disconnected and an attempt is due; for a thread that has nothing else to do.
    void reconnect_if_due(Clock::time_point deadline);
    bool connected() const;
    // When a disconnected client tries again (the past when connected).
    Clock::time_point next_attempt() const { return next_attempt_; }
    // Of the last command that reached Redis.
    std::chrono::microseconds last_round_trip() const { return last_round_trip_; }
    // "Redis at HOST:PORT", for error texts.
    const std::string& name() const { return name_; }

  private:
    struct Context;
    Status connect(Clock::time_point deadline);
    Status lost(const std::string& why);

    std::string host_;
    unsigned short port_;
    std::string password_;
    std::chrono::milliseconds reconnect_interval_;
    std::string name_;
    std::unique_ptr<Context> context_;
    Clock::time_point next_attempt_{};
    std::string last_error_;
    std::chrono::microseconds last_round_trip_{0};
};

}  // namespace lumivane::relay::cluster
