#include "connection/session/host_session.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <optional>
#include <system_error>

#include "connection/session/reconnect.h"
#include "connection/session/upload.h"

namespace lumivane {
namespace {

namespace sm = server_message;
using asio::experimental::as_tuple;

// Everything the session task waits for while connected arrives through one queue, so that
// nothing is lost to a race between several waits.
struct SessionInput {
    // The Link a control input belongs to; inputs of a Link already given up are ignored.
    std::uint64_t generation = 0;
    std::optional<Result<ServerMessage, LinkError>> control;
    std::optional<CongestionSignal> congestion;
};

using InputChannel = asio::experimental::concurrent_channel<void(std::error_code, SessionInput)>;
using OutcomeChannel = asio::experimental::concurrent_channel<void(std::error_code, ResumeOutcome)>;

// Producers wait when the session task falls this far behind.
constexpr std::size_t INPUT_CAPACITY = 64;

using EventResult = Result<HostEvent, LinkError>;

LinkError session_ended() {
    return LinkError::failed("the Session has ended");
}

asio::awaitable<bool> push(std::shared_ptr<InputChannel> inputs, SessionInput input) {
    auto op =
        inputs->async_send(std::error_code(), std::move(input), as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
}

// Reads the control stream of one Link until it fails; the failure is the last input.
asio::awaitable<void> read_control(std::shared_ptr<Link> link, std::uint64_t generation,
                                   std::shared_ptr<InputChannel> inputs) {
    for (;;) {
        auto message = co_await receive(*link);
        const bool failed = !message;
        SessionInput input;
        input.generation = generation;
        input.control.emplace(std::move(message));
        auto op = push(inputs, std::move(input));
        if (!co_await std::move(op) || failed) {
            co_return;
        }
    }
}

// Holds a sent frame in the pending map until the relay acknowledged all of it (or stopped it,
// or the connection ended).
asio::awaitable<void> watch_frame(quic::SendStream stream, std::uint64_t sequence,
                                  std::shared_ptr<PendingFrames> pending) {
    auto done = co_await stream.done();
    (void)done;
    pending->remove(sequence);
}

// A lost connection is the control stream's business: sending into it quietly drops.
bool lost(const quic::Connection& connection, const quic::Error& error) {
    if (error.connection_lost()) {
        return true;
    }
    const auto reason = connection.close_reason();
    return reason && reason->connection_lost();
}

std::string describe_exception(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

[[noreturn]] void throw_cancelled(std::error_code ec) {
    throw std::system_error(ec ? ec : asio::error::operation_aborted);
}

}  // namespace

struct HostSession::Impl {
    Impl(asio::any_io_executor executor, const ServerSetting& setting,
         const HostSessionOptions& options, const sm::SessionStarted& started,
         const StreamDescription& stream)
        : executor(std::move(executor)),
          setting(setting),
          options(options),
          code(started.code),
          token(started.resume_token),
          grace_period(started.grace_period),
          stream(std::make_shared<CurrentStream>(stream)),
          inputs(std::make_shared<InputChannel>(this->executor, INPUT_CAPACITY)),
          pending(std::make_shared<PendingFrames>(this->executor)) {}

    ~Impl() {
        inputs->close();
        inputs->cancel();  // senders waiting for room
        pending->close();
        drop_link();
        if (resume_abandoned) {
            resume_abandoned->store(true);
        }
    }

    void attach(std::shared_ptr<Link> new_link) {
        link = std::move(new_link);
        if (options.silence_limit.count() > 0) {
            link->connection.watch_liveness(options.silence_limit);
        }
        ++generation;
        state = State::Connected;
        asio::co_spawn(executor, read_control(link, generation, inputs), asio::detached);
    }

    void start_monitor() {
        auto sink = inputs;
        auto emit = [sink](CongestionSignal signal) {
            SessionInput input;
            input.congestion = signal;
            return push(sink, std::move(input));
        };
        asio::co_spawn(executor, monitor_congestion(pending, std::move(emit)), asio::detached);
    }

    void drop_link() {
        if (link) {
            // The reader task holds the Link too; closing ends its read.
            link->connection.close(0);
            link.reset();
        }
    }

    void finish() {
        drop_link();
        state = State::Ended;
    }

    void begin_reconnect() {
        drop_link();
        ResumeJob job{setting,
                      options.link,
                      code,
                      token,
                      stream,
                      grace_period,
                      options.resume_attempt_limit,
                      options.retry_pause,
                      std::make_shared<std::atomic<bool>>(false)};
        resume_abandoned = job.abandoned;
        auto channel = std::make_shared<OutcomeChannel>(executor, 1);
        reconnect = channel;
        state = State::Reconnecting;
        asio::co_spawn(asio::make_strand(executor), resume_session(std::move(job)),
                       [channel](std::exception_ptr error, ResumeOutcome outcome) {
                           if (error) {
                               outcome = ResumeOutcome{};
                               outcome.kind = ResumeOutcome::Kind::Failed;
                               outcome.error = LinkError::failed(describe_exception(error));
                           }
                           channel->try_send(std::error_code(), std::move(outcome));
                       });
    }

    // What a control input means while connected: an event, nothing (go on waiting), or the
    // error that ends the Session.
    std::optional<EventResult> on_input(SessionInput& input) {
        if (input.congestion) {
            if (*input.congestion == CongestionSignal::Congested) {
                return EventResult(HostEvent(host_event::Congested{}));
            }
            return EventResult(HostEvent(host_event::Clear{}));
        }
        if (!input.control || input.generation != generation) {
            return std::nullopt;
        }
        auto& control = *input.control;
        if (!control) {
            if (control.error().lost) {
                begin_reconnect();
                return std::nullopt;
            }
            finish();
            return EventResult(fail(std::move(control).error()));
        }
        if (std::holds_alternative<sm::KeyframeRequest>(*control)) {
            return EventResult(HostEvent(host_event::KeyframeRequest{}));
        }
        if (const auto* count = std::get_if<sm::ViewerCount>(&*control)) {
            return EventResult(HostEvent(host_event::ViewerCount{count->count}));
        }
        finish();
        return EventResult(fail(unexpected_answer(*control)));
    }

    asio::any_io_executor executor;
    const ServerSetting setting;
    const HostSessionOptions options;
    const JoinCode code;
    const ResumeToken token;
    const std::chrono::milliseconds grace_period;
    const std::shared_ptr<CurrentStream> stream;

    State state = State::Connected;
    std::shared_ptr<Link> link;  // while connected
    std::uint64_t generation = 0;
    std::shared_ptr<OutcomeChannel> reconnect;  // while reconnecting
    std::shared_ptr<std::atomic<bool>> resume_abandoned;

    const std::shared_ptr<InputChannel> inputs;
    const std::shared_ptr<PendingFrames> pending;
    // An event taken by a next_event call that was cancelled before it could return it.
    std::optional<EventResult> stashed;
};

HostSession::HostSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HostSession::HostSession(HostSession&&) noexcept = default;
HostSession& HostSession::operator=(HostSession&&) noexcept = default;
HostSession::~HostSession() = default;

asio::awaitable<Result<HostSession, LinkError>> HostSession::start(
    const ServerSetting& setting, const StreamDescription& stream,
    const HostSessionOptions& options) {
    auto executor = co_await asio::this_coro::executor;
    auto op = connect(setting, options.link);
    auto linked = co_await std::move(op);
    if (!linked) {
        co_return fail(std::move(linked).error());
    }
    auto link = std::make_shared<Link>(std::move(*linked));
    const ClientMessage start_message = client_message::StartSession{stream};
    auto answer = co_await request(*link, start_message);
    if (!answer) {
        co_return fail(std::move(answer).error());
    }
    const auto* started = std::get_if<sm::SessionStarted>(&*answer);
    if (!started) {
        co_return fail(unexpected_answer(*answer));
    }
    auto impl = std::make_unique<Impl>(executor, setting, options, *started, stream);
    impl->attach(std::move(link));
    impl->start_monitor();
    HostSession session(std::move(impl));
    co_return std::move(session);
}

const JoinCode& HostSession::code() const {
    return impl_->code;
}

std::chrono::milliseconds HostSession::grace_period() const {
    return impl_->grace_period;
}

HostSession::State HostSession::state() const {
    return impl_->state;
}

void HostSession::set_stream(const StreamDescription& stream) {
    impl_->stream->set(stream);
}

asio::awaitable<Result<Link*, LinkError>> HostSession::back() {
    Impl& s = *impl_;
    if (s.state == State::Reconnecting) {
        auto op = s.reconnect->async_receive(as_tuple(asio::use_awaitable));
        auto [ec, outcome] = co_await std::move(op);
        if (ec) {
            // Cancelled: the outcome, when it comes, stays queued for the next wait.
            throw_cancelled(ec);
        }
        s.reconnect.reset();
        s.resume_abandoned.reset();
        switch (outcome.kind) {
            case ResumeOutcome::Kind::Resumed:
                s.attach(std::move(outcome.link));
                break;
            case ResumeOutcome::Kind::GaveUp:
                s.finish();
                break;
            case ResumeOutcome::Kind::Failed:
                s.finish();
                co_return fail(std::move(outcome.error));
        }
    }
    co_return s.state == State::Connected ? s.link.get() : static_cast<Link*>(nullptr);
}

asio::awaitable<Result<HostEvent, LinkError>> HostSession::next_event() {
    Impl& s = *impl_;
    bool waited = false;
    for (;;) {
        if (s.stashed) {
            if (!waited) {
                // Returning without having suspended would let a racing wait finish first and
                // win; one turn of the executor puts this call on the same footing.
                auto executor = co_await asio::this_coro::executor;
                co_await asio::post(executor, asio::use_awaitable);
            }
            // Every input taken so far is recorded in the session before this check, so a
            // cancelled call loses nothing: the event stays for the next call.
            const asio::cancellation_state cancellation =
                co_await asio::this_coro::cancellation_state;
            if (cancellation.cancelled() != asio::cancellation_type::none) {
                throw_cancelled({});
            }
            EventResult event = std::move(*s.stashed);
            s.stashed.reset();
            co_return event;
        }
        waited = true;
        switch (s.state) {
            case State::Ended:
                co_return HostEvent(host_event::Lost{});
            case State::Reconnecting: {
                auto op = back();
                auto resumed = co_await std::move(op);
                if (!resumed) {
                    s.stashed.emplace(fail(std::move(resumed).error()));
                } else if (*resumed == nullptr) {
                    s.stashed.emplace(HostEvent(host_event::Lost{}));
                }
                break;
            }
            case State::Connected: {
                auto op = s.inputs->async_receive(as_tuple(asio::use_awaitable));
                auto [ec, input] = co_await std::move(op);
                if (ec) {
                    throw_cancelled(ec);
                }
                s.stashed = s.on_input(input);
                break;
            }
        }
    }
}

asio::awaitable<Result<void, LinkError>> HostSession::end() {
    Impl& s = *impl_;
    // Events nobody will read any more.
    s.stashed.reset();
    for (;;) {
        auto back_op = back();
        auto current = co_await std::move(back_op);
        if (!current) {
            co_return fail(std::move(current).error());
        }
        if (*current == nullptr) {
            co_return Result<void, LinkError>();
        }
        const ClientMessage end_message = client_message::EndSession{};
        auto sent = co_await send(**current, end_message);
        if (!sent) {
            if (sent.error().lost) {
                s.begin_reconnect();
                continue;
            }
            s.finish();
            co_return fail(std::move(sent).error());
        }
        // Until SessionEnded; a loss on the way sends us back to resume and end again.
        while (s.state == State::Connected) {
            auto op = s.inputs->async_receive(as_tuple(asio::use_awaitable));
            auto [ec, input] = co_await std::move(op);
            if (ec) {
                throw_cancelled(ec);
            }
            if (!input.control || input.generation != s.generation) {
                continue;
            }
            auto& control = *input.control;
            if (!control) {
                if (control.error().lost) {
                    s.begin_reconnect();
                    break;
                }
                s.finish();
                co_return fail(std::move(control).error());
            }
            if (std::holds_alternative<sm::SessionEnded>(*control)) {
                s.finish();
                co_return Result<void, LinkError>();
            }
            if (!std::holds_alternative<sm::KeyframeRequest>(*control) &&
                !std::holds_alternative<sm::ViewerCount>(*control)) {
                s.finish();
                co_return fail(unexpected_answer(*control));
            }
        }
    }
}

asio::awaitable<Result<void, LinkError>> HostSession::send_item(const MediaItem& item) {
    Impl& s = *impl_;
    if (s.state == State::Ended) {
        co_return fail(session_ended());
    }
    if (s.state == State::Reconnecting) {
        co_return Result<void, LinkError>();
    }
    const Bytes bytes = write_item(item);
    const bool frame = std::holds_alternative<media_item::Frame>(item);
    // Our own handle: the session may give the Link up while this call waits.
    quic::Connection connection = s.link->connection;
    auto opened = co_await connection.open_uni();
    if (!opened) {
        if (lost(connection, opened.error())) {
            co_return Result<void, LinkError>();
        }
        co_return fail(LinkError::failed(opened.error().text));
    }
    quic::SendStream stream = std::move(*opened);
    auto written = co_await stream.write(bytes, /*fin=*/true);
    if (!written) {
        if (lost(connection, written.error())) {
            co_return Result<void, LinkError>();
        }
        co_return fail(LinkError::failed(written.error().text));
    }
    if (frame) {
        const std::uint64_t sequence = s.pending->insert(Clock::now());
        asio::co_spawn(s.executor, watch_frame(std::move(stream), sequence, s.pending),
                       asio::detached);
    }
    co_return Result<void, LinkError>();
}

Result<void, LinkError> HostSession::send_sound(std::chrono::nanoseconds timestamp,
                                                ByteView opus_packet, Clock::time_point made) {
    Impl& s = *impl_;
    if (sound_is_stale(made, Clock::now()) || s.state == State::Reconnecting) {
        return {};
    }
    if (s.state == State::Ended) {
        return fail(session_ended());
    }
    const Bytes datagram = write_sound(timestamp, opus_packet);
    auto sent = s.link->connection.send_datagram(datagram);
    if (!sent && !lost(s.link->connection, sent.error())) {
        return fail(LinkError::failed(sent.error().text));
    }
    return {};
}

}  // namespace lumivane
