// Resuming a Session after the Host lost its connection: new connections and ResumeSession until
// the relay takes the Host back, says the Session is gone, or the grace period has passed.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "connection/link/link.h"
#include "connection/link/link_error.h"
#include "connection/pinning/server_setting.h"
#include "protocol/join_code.h"
#include "protocol/wire.h"

namespace lumivane {

// The Host's current stream description, shared with a running reconnect so that a resume
// announces the description of that moment, not of the moment the connection was lost.
class CurrentStream {
  public:
    explicit CurrentStream(StreamDescription stream) : stream_(std::move(stream)) {}
    StreamDescription get() const {
        std::lock_guard lock(mutex_);
        return stream_;
    }
    void set(const StreamDescription& stream) {
        std::lock_guard lock(mutex_);
        stream_ = stream;
    }

  private:
    mutable std::mutex mutex_;
    StreamDescription stream_;
};

struct ResumeJob {
    ServerSetting setting;
    LinkOptions link_options;
    JoinCode code;
    ResumeToken token;
    std::shared_ptr<const CurrentStream> stream;
    std::chrono::milliseconds window{0};         // the grace period, counted from the start
    std::chrono::milliseconds attempt_limit{0};  // one connect + ResumeSession + answer
    std::chrono::milliseconds retry_pause{0};
    // Set when nobody waits for the outcome any more: no further ResumeSession goes out.
    std::shared_ptr<std::atomic<bool>> abandoned;
};

struct ResumeOutcome {
    enum class Kind { Resumed, GaveUp, Failed };
    Kind kind = Kind::GaveUp;
    std::shared_ptr<Link> link;  // Resumed: the new Link, its answer consumed
    LinkError error;             // Failed: why the Session cannot be resumed
};

// The reconnect task. Must run on a strand of its own (it races timers against attempts).
asio::awaitable<ResumeOutcome> resume_session(ResumeJob job);

}  // namespace lumivane
