/*
 * Runs one sharing run as a coroutine: the media start on a thread of their own, the Session start
 * is raced against the stop signal, then a Driver loop carries the run. Media threads and the main
 * window feed one mutex-guarded queue whose bell wakes the loop; each turn drains it, takes a due
 * bitrate step, then races the bell, the next Session event, the bitrate timer and the stop
 * signal. Any handled input or event may return an ending text, which ends the loop and is posted
 * as Failed once the media have stopped.
 */
#include "client/host/host_session_driver.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "client/host/bitrate.h"

namespace lumivane {

namespace {

// Prefixes put before the error text of a failed start or a picture failure; the lost-connection
// text ends the run on any Session event kind the driver does not handle.
constexpr const char* AUDIO_START_FAILED = "Cannot capture the audio: ";
constexpr const char* PICTURE_START_FAILED = "Cannot share that: ";
constexpr const char* SHARING_FAILED = "Sharing failed: ";
constexpr const char* CONNECTION_LOST =
    "The connection to the server was lost, so the Session has ended.";

namespace pe = picture_event;
using SteadyClock = std::chrono::steady_clock;

struct SwitchSourceCommand {
    SourceId source;
};

using Input = std::variant<SwitchSourceCommand, PictureEvent, AudioPacket>;

// A wake-up with no value: a lost or extra ring costs nothing, since the queue is drained after
// each wait. A channel of a lone error code cannot be built with Asio 1.22, hence the bool.
using Bell = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

}  // namespace

// Any thread pushes under the mutex and then rings; only the driver takes and waits. The bell
// holds one ring, so a push while a ring is still buffered adds no ring, yet the next drain still
// finds every queued input.
struct HostInbox::State {
    explicit State(const asio::any_io_executor& executor) : bell(executor, 1) {}

    void push(Input input) {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(input));
        }
        ring();
    }
    void ring() { bell.try_send(std::error_code(), true); }
    std::optional<Input> take() {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            return std::nullopt;
        }
        Input input = std::move(queue.front());
        queue.pop_front();
        return input;
    }
    // The error code is ignored: whatever ends the wait, the loop drains the queue and checks stop
    // again.
    asio::awaitable<void> wait() {
        std::error_code ignored;
        co_await bell.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }

    std::mutex mutex;
    std::deque<Input> queue;
    Bell bell;
};

HostInbox::HostInbox(const asio::any_io_executor& executor)
    : state_(std::make_unique<State>(executor)) {}
HostInbox::~HostInbox() = default;

void HostInbox::switch_source(SourceId source) {
    state_->push(SwitchSourceCommand{source});
}

// Looks up the row for the height and the column for the frame rate: 1080 at 60 gives 8,000,000;
// 1080 at 50, or 900 at 30, gives none.
std::optional<uint32_t> quality_bitrate_bps(uint32_t height, uint32_t frame_rate) {
    struct Row {
        uint32_t height;
        uint32_t bps[3];  // 30, 60, 120 fps
    };
    static constexpr Row TABLE[] = {
        {720, {2'500'000, 4'000'000, 6'000'000}},
        {1080, {5'000'000, 8'000'000, 12'000'000}},
        {1440, {8'000'000, 14'000'000, 20'000'000}},
    };
    const int column = frame_rate == 30 ? 0 : frame_rate == 60 ? 1 : frame_rate == 120 ? 2 : -1;
    for (const Row& row : TABLE) {
        if (row.height == height && column >= 0) {
            return row.bps[column];
        }
    }
    return std::nullopt;
}

namespace {

// Runs blocking work on a thread of its own and waits for it without holding a runtime thread.
template <class T, class Work>
asio::awaitable<T> off_runtime(Work work) {
    auto executor = co_await asio::this_coro::executor;
    // The bell has room for its one ring, so the thread's send lands even if the receive has not
    // started yet.
    auto done = std::make_shared<Bell>(executor, 1);
    std::optional<T> result;
    // Work and result are reached by reference from the thread; the coroutine stays suspended on
    // done until the thread has filled result and rung.
    std::thread thread([&result, &work, done] {
        result.emplace(work());
        done->try_send(std::error_code(), true);
    });
    std::error_code ignored;
    co_await done->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    thread.join();  // it has finished its work already
    co_return std::move(*result);
}

// A Session start that a stop can abandon at once: it goes on in the background and a Session it
// still makes is dropped, which ends it on the relay.
struct PendingStart {
    explicit PendingStart(const asio::any_io_executor& executor) : done(executor, 1) {}
    std::optional<Result<HostSession, LinkError>> result;
    Bell done;
};

// Spawned detached and holding its own share of pending, so the start runs to its end after the
// waiter has left; a Session made then lives in pending->result until the last share goes.
asio::awaitable<void> start_session(std::shared_ptr<PendingStart> pending, ServerSetting setting,
                                    StreamDescription stream, HostSessionOptions options) {
    auto op = HostSession::start(setting, stream, options);
    pending->result.emplace(co_await std::move(op));
    pending->done.try_send(std::error_code(), true);
}

asio::awaitable<void> wait_started(std::shared_ptr<PendingStart> pending) {
    std::error_code ignored;
    co_await pending->done.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

// Wraps the Session's wait so it can be one branch of the race in run().
asio::awaitable<std::optional<Result<HostEvent, LinkError>>> next_event(HostSession* session) {
    co_return co_await session->next_event();
}

asio::awaitable<void> wait_timer(asio::steady_timer* timer) {
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Owns only the bitrate controller, the applied rate and its copy of the stream description;
// everything else is borrowed from run_host_session, which keeps it alive across run().
class Driver {
  public:
    // applied_bps_ starts equal to the controller's first rate, the ceiling, so apply_bitrate
    // sends nothing until the controller moves away from it.
    Driver(uint32_t ceiling_bps, HostNotices& notices, StopReceiver& stop, HostInbox::State& inbox,
           HostMedia& media, HostSession& session)
        : notices_(notices),
          stop_(stop),
          inbox_(inbox),
          media_(media),
          session_(session),
          description_(media.description),
          controller_(ceiling_bps),
          applied_bps_(controller_.current()) {}

    // The loop; returns the ending text, none when stopped.
    asio::awaitable<std::optional<std::string>> run() {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor);
        for (;;) {
            // Stop is checked at the top of every turn, so a stop that wins the race ends the loop
            // here.
            if (stop_.stopped()) {
                co_return std::nullopt;
            }
            // Everything queued so far, then one wait that also takes the Session's events.
            while (auto input = inbox_.take()) {
                auto op = handle(std::move(*input));
                auto handled = co_await std::move(op);
                // A non-empty result is the ending text; inputs still queued behind it are left
                // unhandled.
                if (handled) {
                    co_return handled;
                }
                apply_bitrate();
            }
            // A due bitrate step is taken here; the timer branch of the race only wakes the loop
            // to reach this check.
            if (const auto next = controller_.next(); next && *next <= SteadyClock::now()) {
                controller_.on_timer(SteadyClock::now());
                apply_bitrate();
            }
            // With no step pending, the timer is set an hour out, which only costs an extra turn
            // of the loop.
            timer.expires_at(
                controller_.next().value_or(SteadyClock::now() + std::chrono::hours(1)));
            // The first branch to finish wins and the others are cancelled; the result's index
            // follows the order here: 0 inbox, 1 Session event, 2 timer, 3 stop.
            auto race =
                inbox_.wait() || next_event(&session_) || wait_timer(&timer) || stop_.wait();
            auto woke = co_await std::move(race);
            if (woke.index() == 1) {
                auto& event = std::get<1>(woke);
                // An empty event is passed over and the loop waits again.
                if (event) {
                    if (auto ended = on_session_event(std::move(*event))) {
                        co_return ended;
                    }
                    apply_bitrate();
                }
            }
        }
    }

  private:
    asio::awaitable<std::optional<std::string>> handle(Input input) {
        if (auto* command = std::get_if<SwitchSourceCommand>(&input)) {
            // Only the picture thread is told; the recording follows once it reports
            // SourceSwitched.
            media_.picture.send(picture_command::SwitchSource{command->source});
            co_return std::nullopt;
        }
        if (auto* packet = std::get_if<AudioPacket>(&input)) {
            // Not awaited, so its result is at hand at once; only a failure ends the run.
            auto sent = session_.send_sound(packet->timestamp, packet->opus, packet->made);
            if (!sent) {
                co_return sent.error().text();
            }
            co_return std::nullopt;
        }
        PictureEvent& event = std::get<PictureEvent>(input);
        if (auto* frame = std::get_if<pe::EncodedFrame>(&event)) {
            const MediaItem item = media_item::Frame{VideoCodec::H264, frame->timestamp,
                                                     frame->keyframe, std::move(frame->data)};
            auto op = session_.send_item(item);
            auto sent = co_await std::move(op);
            if (!sent) {
                co_return sent.error().text();
            }
        } else if (auto* format = std::get_if<pe::FormatChanged>(&event)) {
            // The copy is updated first so that both set_stream and the Description item carry the
            // new size and rate.
            description_.video.width = format->width;
            description_.video.height = format->height;
            description_.video.frame_rate = format->frame_rate;
            session_.set_stream(description_);
            const MediaItem item = media_item::Description{description_};
            auto op = session_.send_item(item);
            auto sent = co_await std::move(op);
            if (!sent) {
                co_return sent.error().text();
            }
            notices_.post(host_notice::Format{format->width, format->height, format->frame_rate});
        } else if (auto* switched = std::get_if<pe::SourceSwitched>(&event)) {
            if (media_.recording) {
                media_.recording->switch_source(switched->source);
            }
            notices_.post(host_notice::SourceSwitched{switched->source});
        } else if (std::holds_alternative<pe::SourceLost>(event)) {
            notices_.post(host_notice::SourceClosed{});
        } else if (auto* warning = std::get_if<pe::SwitchFailed>(&event)) {
            notices_.post(host_notice::Warning{warning->text});
        } else if (auto* failed = std::get_if<pe::PictureFailed>(&event)) {
            co_return SHARING_FAILED + failed->text;
        }
        co_return std::nullopt;
    }

    // Returns the ending text for a link error or an unhandled event kind, none otherwise.
    std::optional<std::string> on_session_event(Result<HostEvent, LinkError> event) {
        if (!event) {
            return event.error().text();
        }
        const auto now = SteadyClock::now();
        if (std::holds_alternative<host_event::KeyframeRequest>(*event)) {
            media_.picture.send(picture_command::RequestKeyframe{});
        } else if (auto* viewers = std::get_if<host_event::ViewerCount>(&*event)) {
            notices_.post(host_notice::Viewers{viewers->count});
        } else if (std::holds_alternative<host_event::Congested>(*event)) {
            controller_.on_congested(now);
        } else if (std::holds_alternative<host_event::Clear>(*event)) {
            controller_.on_clear(now);
        } else {
            return std::string(CONNECTION_LOST);
        }
        return std::nullopt;
    }

    // Sends SetBitrate and a Bitrate notice only on change: with ceiling 8,000,000, a first
    // Congested makes current 4,000,000, unlike the applied 8,000,000, so both go out; a later
    // call with no change sends nothing.
    void apply_bitrate() {
        if (controller_.current() == applied_bps_) {
            return;
        }
        applied_bps_ = controller_.current();
        media_.picture.send(picture_command::SetBitrate{applied_bps_});
        notices_.post(host_notice::Bitrate{applied_bps_, controller_.ceiling()});
    }

    HostNotices& notices_;
    StopReceiver& stop_;
    HostInbox::State& inbox_;
    HostMedia& media_;
    HostSession& session_;
    StreamDescription description_;
    BitrateController controller_;
    uint32_t applied_bps_;
};

// Stops the media threads off the runtime: joining them may take a moment.
asio::awaitable<void> stop_media(std::shared_ptr<HostMedia> media) {
    auto stopping = off_runtime<bool>([media] {
        media->recording.reset();
        media->picture.stop();
        return true;
    });
    co_await std::move(stopping);
}

}  // namespace

asio::awaitable<void> run_host_session(HostStartRequest request,
                                       std::shared_ptr<HostNotices> notices, StopReceiver stop,
                                       std::shared_ptr<HostInbox> inbox) {
    HostInbox::State& queue = inbox->state();
    // The sinks hold a share of the inbox, so pushes from the media threads find the queue for as
    // long as those threads run.
    MediaStartRequest media_request{
        request.source,
        request.picture,
        request.sound,
        request.statistics_folder,
        [inbox](PictureEvent event) { inbox->state().push(std::move(event)); },
        [inbox](AudioPacket packet) { inbox->state().push(std::move(packet)); },
        request.capturer,
        request.start_encoder,
        request.sound_starter ? request.sound_starter : no_sound(),
    };
    using Started = Result<HostMedia, MediaStartError>;
    // The lambda reaches media_request by reference; off_runtime does not return before the work
    // has run.
    auto starting = off_runtime<Started>(
        [&media_request] { return start_host_media(std::move(media_request)); });
    Started started = co_await std::move(starting);
    if (!started) {
        const MediaStartError& error = started.error();
        // A picture start that failed with the cancelled text posts Failed marked cancelled; any
        // other failure gets the prefix of the half that failed.
        if (!error.audio && error.text == SHARING_CANCELLED_TEXT) {
            notices->post(host_notice::Failed{error.text + ".", true});
            co_return;
        }
        notices->post(host_notice::Failed{
            (error.audio ? AUDIO_START_FAILED : PICTURE_START_FAILED) + error.text});
        co_return;
    }
    HostMedia media = std::move(*started);

    std::optional<std::string> ending;
    {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        auto pending = std::make_shared<PendingStart>(executor);
        asio::co_spawn(executor,
                       start_session(pending, request.server, media.description, request.session),
                       asio::detached);
        // Races the stop signal against the start, so a stop need not wait for the server.
        auto race = stop.wait() || wait_started(pending);
        co_await std::move(race);
        if (!pending->result) {
            // Stopped while the server was being contacted: no Session, no notice.
        } else if (Result<HostSession, LinkError>& session = *pending->result; !session) {
            ending = session.error().text();
        } else {
            notices->post(host_notice::Live{
                session->code(), media.description.video.width, media.description.video.height,
                media.description.video.frame_rate, request.picture.bitrate_bps});
            Driver driver(request.picture.bitrate_bps, *notices, stop, queue, media, *session);
            auto op = driver.run();
            ending = co_await std::move(op);
            // No ending text means the loop saw stop, so the Session is ended politely.
            if (!ending) {
                auto end_op = session->end();
                (void)co_await std::move(end_op);  // a failed goodbye is not reported
            }
        }
    }
    // The media are stopped on every path after their start, before any Failed notice.
    auto stopping = stop_media(std::make_shared<HostMedia>(std::move(media)));
    co_await std::move(stopping);
    if (ending) {
        notices->post(host_notice::Failed{std::move(ending)});
    }
}

}  // namespace lumivane
