#include "client/watch/viewer_session.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include "protocol/join_code.h"
#include "protocol/media.h"

namespace lumivane {
namespace {

namespace sm = server_message;
using Strand = asio::strand<asio::any_io_executor>;

// What the task's sources report. Each source is a long-lived task that hands the main loop one
// event at a time, so that a stream is never read by two operations and nothing is lost when the
// main loop is busy.
namespace event {
struct Leave {};
struct Joined {
    StreamDescription stream;
};
struct Control {
    ServerMessage message;
};
struct Frame {
    PendingFrame frame;
};
struct Description {
    StreamDescription stream;
};
struct Sound {
    AudioMessage::Packet packet;
};
// Ends the session with the error's text (in the leave exchange: ends it quietly).
struct Failure {
    LinkError error;
};
}  // namespace event

// The channel hands out a default value on failure, hence the monostate.
using Event = std::variant<std::monostate, event::Leave, event::Joined, event::Control,
                           event::Frame, event::Description, event::Sound, event::Failure>;

// Shared by the main loop and its sources; touched only on the session's strand.
struct Session {
    explicit Session(const Strand& strand) : strand(strand), events(strand), sources_done(strand) {}

    Strand strand;
    // Unbuffered: a source waits until the main loop takes its event, so it never reads ahead.
    asio::experimental::channel<void(std::error_code, Event)> events;
    // Set once connected; the main loop sends on its control stream while the control source
    // reads from it (the two halves are independent).
    std::optional<Link> link;
    // Leave won the race against joining: the joining steps stop at their next step.
    bool abandoned = false;

    // Sources still running, so that the task ends only after all of them.
    int sources = 0;
    asio::steady_timer sources_done;
    asio::cancellation_signal stop_leave_source;
};

using SessionPtr = std::shared_ptr<Session>;

// Hands one event to the main loop, waiting until it takes it. False once the session is ending.
asio::awaitable<bool> deliver(Session& session, Event& event) {
    std::error_code ec;
    co_await session.events.async_send(std::error_code(), std::move(event),
                                       asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<void> leave_source(SessionPtr session, StopReceiver leave) {
    co_await leave.wait();
    if (!leave.stopped()) {
        co_return;  // the session ended first and cancelled this wait
    }
    Event event = event::Leave{};
    co_await deliver(*session, event);
}

asio::awaitable<void> join_steps(SessionPtr session, ServerSetting setting, LinkOptions options,
                                 JoinCode code) {
    auto connecting = connect(setting, std::move(options));
    auto connected = co_await std::move(connecting);
    if (session->abandoned) {
        co_return;  // dropping the link closes the connection
    }
    Event event;
    if (!connected) {
        event = event::Failure{std::move(connected).error()};
        co_await deliver(*session, event);
        co_return;
    }
    session->link = std::move(*connected);
    const ClientMessage join = client_message::Join{code};
    auto answer = co_await request(*session->link, join);
    if (session->abandoned) {
        co_return;
    }
    if (!answer) {
        event = event::Failure{std::move(answer).error()};
    } else if (const auto* joined = std::get_if<sm::Joined>(&*answer)) {
        event = event::Joined{joined->stream};
    } else if (const auto* refused = std::get_if<sm::JoinRefused>(&*answer)) {
        event = event::Failure{LinkError::of(refused->reason == RefusalReason::SessionFull
                                                 ? LinkError::Kind::SessionFull
                                                 : LinkError::Kind::NoSuchSession)};
    } else {
        event = event::Failure{unexpected_answer(*answer)};
    }
    co_await deliver(*session, event);
}

asio::awaitable<void> control_source(SessionPtr session) {
    for (;;) {
        auto message = co_await receive(*session->link);
        const bool failed = !message;
        Event event = failed ? Event(event::Failure{std::move(message).error()})
                             : Event(event::Control{std::move(*message)});
        if (!co_await deliver(*session, event) || failed) {
            co_return;
        }
    }
}

// Reads a stream to its end and parses its one item. None when the sender reset the stream.
asio::awaitable<std::optional<Event>> read_item(quic::RecvStream& stream) {
    MediaItemReader reader;
    for (;;) {
        auto chunk = co_await stream.read_chunk();
        if (!chunk) {
            if (chunk.error().kind == quic::ErrorKind::StreamReset) {
                co_return std::nullopt;
            }
            co_return event::Failure{LinkError::from_transport(chunk.error())};
        }
        if (!*chunk) {
            break;
        }
        if (!reader.append(**chunk)) {
            co_return event::Failure{LinkError::failed("media item too long")};
        }
    }
    auto item = reader.finish();
    // Once per frame, after the whole item: the video thread measures arrival gaps with it.
    const auto arrival = std::chrono::steady_clock::now();
    if (!item) {
        co_return event::Failure{LinkError::failed(malformed_message(item.error()))};
    }
    if (auto* frame = std::get_if<media_item::Frame>(&*item)) {
        co_return event::Frame{
            PendingFrame{std::move(frame->payload), frame->timestamp, frame->keyframe, arrival}};
    }
    co_return event::Description{std::get<media_item::Description>(*item).stream};
}

// One stream after another, in the order the transport hands them over.
asio::awaitable<void> media_source(SessionPtr session) {
    // A reset stream leaves a hole in the picture; only a keyframe repairs it.
    bool waiting_for_keyframe = false;
    for (;;) {
        auto stream = co_await session->link->connection.accept_uni();
        if (!stream) {
            Event event = event::Failure{LinkError::from_transport(stream.error())};
            co_await deliver(*session, event);
            co_return;
        }
        auto item = co_await read_item(*stream);
        if (!item) {
            waiting_for_keyframe = true;
            continue;
        }
        if (const auto* frame = std::get_if<event::Frame>(&*item)) {
            if (waiting_for_keyframe && !frame->frame.keyframe) {
                continue;
            }
            if (frame->frame.keyframe) {
                waiting_for_keyframe = false;
            }
        }
        const bool failed = std::holds_alternative<event::Failure>(*item);
        if (!co_await deliver(*session, *item) || failed) {
            co_return;
        }
    }
}

asio::awaitable<void> sound_source(SessionPtr session) {
    for (;;) {
        auto datagram = co_await session->link->connection.receive_datagram();
        if (!datagram) {
            // The connection has ended (the control stream reports why) or carries no datagrams.
            co_return;
        }
        auto sound = read_sound(*datagram);
        if (!sound) {
            continue;  // shorter than its timestamp
        }
        Event event =
            event::Sound{AudioMessage::Packet{std::move(sound->packet), sound->timestamp}};
        if (!co_await deliver(*session, event)) {
            co_return;
        }
    }
}

// Starts a source on the strand and counts it until it ends.
void start(const SessionPtr& session, asio::awaitable<void> source,
           asio::cancellation_slot slot = {}) {
    ++session->sources;
    asio::co_spawn(session->strand, std::move(source),
                   asio::bind_cancellation_slot(slot, [session](std::exception_ptr) {
                       if (--session->sources == 0) {
                           session->sources_done.cancel();
                       }
                   }));
}

asio::awaitable<Event> next_event(Session& session) {
    std::error_code ec;
    co_return co_await session.events.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

// Leave, then wait for the relay's goodbye. The outcome is not reported: the user has already
// left the Viewer screen.
asio::awaitable<void> leave_exchange(Session& session) {
    const ClientMessage leave = client_message::Leave{};
    auto sent = co_await send(*session.link, leave);
    if (!sent) {
        co_return;
    }
    for (;;) {
        Event event = co_await next_event(session);
        if (std::holds_alternative<event::Failure>(event)) {
            co_return;
        }
        if (const auto* control = std::get_if<event::Control>(&event)) {
            const auto& message = control->message;
            if (!std::holds_alternative<sm::HostReconnecting>(message) &&
                !std::holds_alternative<sm::HostReconnected>(message)) {
                co_return;  // Left, SessionEnded, or an unexpected message
            }
        }
        // Media that was on its way is no longer wanted.
    }
}

// Phase 2. Returns the text to end with, or none to end quietly.
asio::awaitable<std::optional<std::string>> watch_joined(
    Session& session, ViewerEvents& events, const Sender<VideoMessage>& video,
    const std::optional<Sender<AudioMessage>>& audio, StreamDescription description) {
    for (;;) {
        Event event = co_await next_event(session);
        if (std::holds_alternative<event::Leave>(event)) {
            co_await leave_exchange(session);
            co_return std::nullopt;
        }
        if (auto* frame = std::get_if<event::Frame>(&event)) {
            if (!video.send(VideoMessage{std::move(frame->frame)})) {
                co_return std::nullopt;  // the video thread is gone, and the Viewer window with it
            }
        } else if (auto* sound = std::get_if<event::Sound>(&event)) {
            if (audio) {
                audio->send(AudioMessage{std::move(sound->packet)});  // dropped if it is gone
            }
        } else if (auto* item = std::get_if<event::Description>(&event)) {
            // Kept as the Session's current format; the media threads keep the one they were
            // started with.
            description = item->stream;
        } else if (const auto* control = std::get_if<event::Control>(&event)) {
            const auto& message = control->message;
            if (std::holds_alternative<sm::HostReconnecting>(message)) {
                events.host_reconnecting();
            } else if (std::holds_alternative<sm::HostReconnected>(message)) {
                events.host_reconnected();
            } else if (std::holds_alternative<sm::SessionEnded>(message)) {
                co_return "Session ended.";
            } else {
                co_return unexpected_answer(message).text();
            }
        } else if (const auto* failure = std::get_if<event::Failure>(&event)) {
            co_return failure->error.text();
        }
    }
}

asio::awaitable<void> watch_on_strand(Strand strand, std::string code_text, ServerSetting setting,
                                      LinkOptions options, std::shared_ptr<ViewerEvents> events,
                                      StopReceiver leave) {
    if (leave.stopped()) {
        co_return;
    }
    const auto code = parse_join_code(code_text);
    if (!code) {
        // Not a code at all: no Session can have it, and the relay need not be asked.
        events->ended_with_text(LinkError::of(LinkError::Kind::NoSuchSession).text());
        co_return;
    }

    auto session = std::make_shared<Session>(strand);
    start(session, leave_source(session, std::move(leave)), session->stop_leave_source.slot());
    // Not counted among the sources: connecting cannot be interrupted, so when leave wins the
    // race the task ends without it and the joining steps stop at their next step.
    asio::co_spawn(strand, join_steps(session, std::move(setting), std::move(options), *code),
                   asio::detached);

    std::optional<std::string> ending;
    Event first = co_await next_event(*session);
    if (auto* failure = std::get_if<event::Failure>(&first)) {
        ending = failure->error.text();
    } else if (auto* joined = std::get_if<event::Joined>(&first)) {
        const StreamDescription description = joined->stream;
        Channel<VideoMessage> video_channel;
        Sender<VideoMessage> video = video_channel.sender();
        ViewerJoined payload{video_channel.sender(), std::move(video_channel), std::nullopt,
                             description.video};
        std::optional<Sender<AudioMessage>> audio;
        if (description.audio) {
            Channel<AudioMessage> audio_channel;
            audio = audio_channel.sender();
            payload.audio = ViewerJoined::Audio{audio_channel.sender(), std::move(audio_channel)};
        }
        events->joined(std::move(payload));

        start(session, control_source(session));
        start(session, media_source(session));
        if (audio) {
            start(session, sound_source(session));  // a stream without sound reads no datagrams
        }
        ending = co_await watch_joined(*session, *events, video, audio, description);
        // The media threads end once the Viewer window's senders are gone too.
    }
    if (ending) {
        events->ended_with_text(std::move(*ending));
    }

    session->abandoned = true;
    // Closing alone completes only waiting receivers: a source blocked handing over its own
    // failure (the connection ended under every source at once) would wait forever, and this task
    // with it. Cancel the waiting senders first, then refuse later ones.
    session->events.cancel();
    session->events.close();
    if (session->link) {
        session->link->connection.close(0);
    }
    session->stop_leave_source.emit(asio::cancellation_type::terminal);
    while (session->sources > 0) {
        session->sources_done.expires_at(std::chrono::steady_clock::time_point::max());
        std::error_code ec;
        co_await session->sources_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

asio::awaitable<void> watch(std::string code_text, ServerSetting setting, LinkOptions options,
                            std::shared_ptr<ViewerEvents> events, StopReceiver leave) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto work = watch_on_strand(strand, std::move(code_text), std::move(setting),
                                std::move(options), std::move(events), std::move(leave));
    auto running = asio::co_spawn(strand, std::move(work), asio::use_awaitable);
    co_await std::move(running);
}

}  // namespace lumivane
