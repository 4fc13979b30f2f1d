#include "connection/session/reconnect.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <variant>
#include <vector>

#include "connection/link/deadline.h"

namespace lumivane {
namespace {

ResumeOutcome failed(LinkError error) {
    ResumeOutcome outcome;
    outcome.kind = ResumeOutcome::Kind::Failed;
    outcome.error = std::move(error);
    return outcome;
}

LinkError deadline_elapsed() {
    return LinkError::failed("deadline has elapsed");
}

// A network that may come back: try again. Anything else (an update needed, another server)
// will not change by retrying.
bool retryable(const LinkError& error) {
    return error.kind == LinkError::Kind::Unreachable ||
           error.kind == LinkError::Kind::UdpBlocked || error.kind == LinkError::Kind::Failed;
}

// One attempt's state. Touched only on the reconnect task's strand.
struct Attempt {
    bool late = false;  // ran out of time: it must not resume any more
    bool won = false;   // its Link is the task's outcome
    quic::Connection connection;
};
using Attempts = std::vector<std::shared_ptr<Attempt>>;

asio::awaitable<ResumeOutcome> attempt(ResumeJob job, std::shared_ptr<Attempt> self) {
    auto op = connect(job.setting, job.link_options);
    auto linked = co_await std::move(op);
    if (!linked) {
        co_return failed(std::move(linked).error());
    }
    // An attempt that ran out of time finishes in the background. It must not resume: the relay
    // would hand it the Session and close the connection of a later attempt that already won.
    if (self->late || job.abandoned->load()) {
        co_return failed(deadline_elapsed());
    }
    self->connection = linked->connection;
    auto link = std::make_shared<Link>(std::move(*linked));
    const ClientMessage resume =
        client_message::ResumeSession{job.code, job.token, job.stream->get()};
    auto answer = co_await request(*link, resume);
    if (!answer) {
        co_return failed(std::move(answer).error());
    }
    if (std::holds_alternative<server_message::SessionResumed>(*answer)) {
        ResumeOutcome outcome;
        outcome.kind = ResumeOutcome::Kind::Resumed;
        outcome.link = std::move(link);
        co_return outcome;
    }
    if (std::holds_alternative<server_message::SessionEnded>(*answer)) {
        co_return ResumeOutcome{};
    }
    co_return failed(unexpected_answer(*answer));
}

asio::awaitable<ResumeOutcome> attempts(ResumeJob job, std::shared_ptr<Attempts> all) {
    auto strand = co_await asio::this_coro::executor;
    for (;;) {
        if (job.abandoned->load()) {
            co_return ResumeOutcome{};
        }
        auto self = std::make_shared<Attempt>();
        all->push_back(self);
        auto op = with_deadline(strand, attempt(job, self), job.attempt_limit);
        auto result = co_await std::move(op);
        ResumeOutcome outcome;
        if (result) {
            outcome = std::move(*result);
            self->won = outcome.kind == ResumeOutcome::Kind::Resumed;
        } else {
            self->late = true;
            outcome = failed(deadline_elapsed());
        }
        if (outcome.kind != ResumeOutcome::Kind::Failed || !retryable(outcome.error)) {
            co_return outcome;
        }
        asio::steady_timer pause(strand, job.retry_pause);
        std::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<ResumeOutcome> resume_session(ResumeJob job) {
    auto strand = co_await asio::this_coro::executor;
    const auto window = job.window;
    auto abandoned = job.abandoned;
    auto all = std::make_shared<Attempts>();
    auto op = with_deadline(strand, attempts(std::move(job), all), window);
    auto outcome = co_await std::move(op);
    if (!outcome) {
        // The grace period has passed; the relay has ended the Session by now.
        abandoned->store(true);
        outcome.emplace();
    }
    // Attempts left behind must not resume later, nor hold their connections open waiting for an
    // answer that may never come.
    for (const auto& left : *all) {
        left->late = true;
        if (!left->won && left->connection) {
            left->connection.close(0);
        }
    }
    co_return std::move(*outcome);
}

}  // namespace lumivane
