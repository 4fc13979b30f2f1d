/*
 * Captures sound from a PulseAudio-protocol server with one pa_mainloop per system. connect brings
 * a context to ready by running that loop itself. RecordStream wraps one 48 kHz stereo 16-bit
 * record stream; while the loop dispatches, its read callback converts each fragment and places it
 * on its Lane at a timeline position taken from the stream latency. MicrophoneSource holds one
 * context and one stream on the default source, and ProcessTreeSource holds a context subscribed
 * to sink-input events with one monitor stream per matching sink input. PulseCaptureSystem opens
 * these and drives the loop in wait.
 */
#include "client/audio_in/linux/pulse_capture.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "client/clock/clock.h"

namespace lumivane {
namespace {

using std::chrono::steady_clock;

constexpr pa_sample_spec CAPTURE_SPEC{PA_SAMPLE_S16LE, 48000, 2};
// Two channels of two bytes, matching CAPTURE_SPEC. FRAGMENT_BYTES works out to 1920 bytes, which
// is 480 frames.
constexpr size_t FRAME_BYTES = 4;
// 10 ms reads: with larger fragments a monitor stream of one application stream was seen to get
// nothing for long stretches on a sink whose streams ask for little latency.
constexpr uint32_t FRAGMENT_BYTES = 48000 * FRAME_BYTES * 10 / 1000;
// Bounds each loop run made while a source opens.
constexpr std::chrono::seconds OPEN_TIMEOUT{5};
// ADJUST_LATENCY lets the server size latency from the requested fragment. The timing flags keep
// latency data current for pa_stream_get_latency in place.
constexpr pa_stream_flags_t STREAM_FLAGS = static_cast<pa_stream_flags_t>(
    PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
constexpr const char* APP_TIMEOUT_TEXT = "The system took too long to capture the app";

// What every source of one system shares: the loop that runs them and, once known, the timeline.
struct Shared {
    // Not owned here; the system owns the loop. timeline stays empty until start_timeline, and
    // until then read drops everything it peeks.
    pa_mainloop* loop = nullptr;
    std::optional<TimelineStart> timeline;
};

// Runs the loop until `done` or the deadline; false on time-out or a broken loop.
template <class Done>
bool run_until(pa_mainloop* loop, Done done, steady_clock::time_point deadline) {
    // done is checked before the first pass, so an already settled condition returns true without
    // touching the loop. Each pass blocks at most 100 ms or what is left, so the deadline is
    // checked at least that often even when no event comes.
    while (!done()) {
        const auto left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) {
            return false;
        }
        const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        if (pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left_us, 100'000))) < 0 ||
            pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
            return false;
        }
    }
    return true;
}

std::string error_text(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

// The callbacks are cleared first so that no callback reaches its user data while the context is
// torn down.
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);  // cancels what is still pending
        pa_context_unref(context);
    }
};
using Context = std::unique_ptr<pa_context, ContextDeleter>;

// With NOAUTOSPAWN no server is started when none runs, and the connect fails instead. The loop
// runs until the context is READY or in a failed or terminated state. A time-out gives
// `timeout_text`, and a bad state gives the context's own error.
Result<Context> connect(const Shared& shared, const std::optional<std::string>& server,
                        const std::string& timeout_text,
                        std::chrono::milliseconds limit = OPEN_TIMEOUT) {
    Context context(pa_context_new(pa_mainloop_get_api(shared.loop), "Lumivane"));
    if (!context) {
        return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
    }
    if (pa_context_connect(context.get(), server ? server->c_str() : nullptr,
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(error_text(context.get()));
    }
    const auto settled = [&] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!run_until(shared.loop, settled, steady_clock::now() + limit)) {
        return fail(timeout_text);
    }
    if (pa_context_get_state(context.get()) != PA_CONTEXT_READY) {
        return fail(error_text(context.get()));
    }
    return context;
}

// One record stream and the lane it fills.
class RecordStream {
  public:
    // `monitored`: the sink input whose sound alone is recorded; none for the default source.
    static Result<std::unique_ptr<RecordStream>> start(pa_context* context, Shared& shared,
                                                       std::optional<uint32_t> monitored) {
        // Made with new because the constructor is private. Its address is the read callback's
        // user data, so the object must not move, which is why it lives behind a unique_ptr.
        std::unique_ptr<RecordStream> stream(new RecordStream(shared));
        stream->stream_ = pa_stream_new(context, "Lumivane sound", &CAPTURE_SPEC, nullptr);
        if (!stream->stream_) {
            return fail(error_text(context));
        }
        pa_stream_set_read_callback(stream->stream_, &RecordStream::on_read, stream.get());
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);  // -1 everywhere: the server's choice
        // Only the fragment size is chosen, so reads come in about 10 ms pieces.
        attr.fragsize = FRAGMENT_BYTES;
        pa_stream_flags_t flags = STREAM_FLAGS;
        if (monitored) {
            // Without a device the server records the sink input's own sink monitor.
            pa_stream_set_monitor_stream(stream->stream_, *monitored);
            // Keeps the server from moving this record stream elsewhere.
            flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
        }
        if (pa_stream_connect_record(stream->stream_, nullptr, &attr, flags) < 0) {
            return fail(error_text(context));
        }
        return stream;
    }

    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;
    // The callbacks are cleared before disconnecting so none can run on a half-destroyed object.
    ~RecordStream() {
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    pa_stream_state_t state() const { return pa_stream_get_state(stream_); }
    // Ended on a peek failure or when the stream is failed or terminated. The owner then drops or
    // replaces it.
    bool ended() const { return failed_ || !PA_STREAM_IS_GOOD(state()); }
    Lane& lane() { return lane_; }

  private:
    explicit RecordStream(Shared& shared) : shared_(shared) {}

    // The size argument is ignored because read drains whatever is readable.
    static void on_read(pa_stream* s, size_t, void* self) {
        static_cast<RecordStream*>(self)->read(s);
    }

    // Drains every readable fragment in one call, dropping each after use. A zero size means the
    // buffer is empty, and dropping then is not allowed, so it returns. A failed peek marks the
    // stream failed.
    void read(pa_stream* s) {
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                failed_ = true;
                return;
            }
            if (bytes == 0) {
                return;
            }
            if (shared_.timeline) {
                // 1920 bytes give 480 frames.
                place(s, data, bytes / FRAME_BYTES);
            }
            pa_stream_drop(s);
        }
    }

    // The oldest unread sample was captured one stream latency ago.
    void place(pa_stream* s, const void* data, size_t frames) {
        pa_usec_t latency_us = 0;
        int negative = 0;
        // Times are in 100 ns units, so latency in microseconds is multiplied by 10. When the
        // latency is unknown or negative, the fragment's own length is used instead: 480 frames
        // give 480 × 10,000,000 / 48000 = 100,000 units, or 10 ms.
        int64_t instant = now_100ns();
        if (pa_stream_get_latency(s, &latency_us, &negative) == 0 && !negative) {
            instant -= static_cast<int64_t>(latency_us) * 10;
        } else {
            instant -= static_cast<int64_t>(frames) * 10'000'000 / 48000;
        }
        const int64_t position = shared_.timeline->position(instant);
        // A null pointer with a nonzero size marks a hole, which is placed as silence so the lane
        // keeps its positions.
        if (!data) {
            lane_.place_silence(position, static_cast<int64_t>(frames));  // a hole in the stream
            return;
        }
        // samples_ is the member buffer handed to float_from_pcm16 for each fragment.
        float_from_pcm16(data, frames, samples_);
        lane_.place(position, samples_);
    }

    // The system's Shared, which must outlive the stream. The stream reads it for the timeline on
    // every fragment.
    Shared& shared_;
    pa_stream* stream_ = nullptr;
    bool failed_ = false;
    Lane lane_;
    std::vector<float> samples_;
};

// The default source.
class MicrophoneSource final : public CaptureSource {
  public:
    // Connects, starts a stream on the default source and runs the loop until that stream is ready
    // or ends. On any failure the context and stream are released by their owners on return. A
    // time-out reports the server's own time-out text.
    static Result<std::unique_ptr<CaptureSource>> open(Shared& shared,
                                                       const std::optional<std::string>& server) {
        auto context = connect(shared, server, pa_strerror(PA_ERR_TIMEOUT));
        if (!context) {
            return fail(std::move(context).error());
        }
        auto stream = RecordStream::start(context->get(), shared, std::nullopt);
        if (!stream) {
            return fail(std::move(stream).error());
        }
        RecordStream& s = **stream;
        const auto settled = [&] { return s.state() == PA_STREAM_READY || s.ended(); };
        if (!run_until(shared.loop, settled, steady_clock::now() + OPEN_TIMEOUT)) {
            return fail(std::string(pa_strerror(PA_ERR_TIMEOUT)));
        }
        if (s.state() != PA_STREAM_READY) {
            return fail(error_text(context->get()));
        }
        return std::unique_ptr<CaptureSource>(
            new MicrophoneSource(std::move(*context), std::move(*stream)));
    }

    // Ends the stream before the context it was made on.
    ~MicrophoneSource() override { stream_.reset(); }

    // A lost context or an ended stream both mean failure, and the recorder then reopens the
    // source.
    bool failed() const override {
        return pa_context_get_state(context_.get()) != PA_CONTEXT_READY || stream_->ended();
    }
    void mix_into(int64_t start, std::span<float> mix) override {
        stream_->lane().mix_into(start, mix);
    }

  private:
    MicrophoneSource(Context context, std::unique_ptr<RecordStream> stream)
        : context_(std::move(context)), stream_(std::move(stream)) {}
    Context context_;
    std::unique_ptr<RecordStream> stream_;
};

// Reads the application process id property. None when it is missing or not wholly decimal, so
// "1234 " is rejected.
std::optional<uint32_t> process_id_of(const pa_sink_input_info* info) {
    const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!text) {
        return std::nullopt;
    }
    uint32_t id = 0;
    const char* end = text + std::strlen(text);
    const auto [at, error] = std::from_chars(text, end, id);
    if (error != std::errc() || at != end) {
        return std::nullopt;
    }
    return id;
}

// The application streams of a process tree (include), of everything but it (exclude) or of one
// application name, each recorded through a monitor stream of its own, followed as they come,
// move and go.
class ProcessTreeSource final : public CaptureSource {
  public:
    // Subscribes to sink-input events before asking for the current list, so a stream that appears
    // meanwhile still arrives through its event. Both callbacks get the heap address of the
    // source. on_listed runs during the wait below, so streams already playing are recorded before
    // open returns.
    static Result<std::unique_ptr<CaptureSource>> open(Shared& shared,
                                                       const std::optional<std::string>& server,
                                                       AudioSourceSpec spec,
                                                       const ProcessLister& list_processes) {
        auto context = connect(shared, server, APP_TIMEOUT_TEXT);
        if (!context) {
            return fail(std::move(context).error());
        }
        std::unique_ptr<ProcessTreeSource> source(
            new ProcessTreeSource(shared, std::move(*context), spec, list_processes));
        pa_context* c = source->context_.get();
        pa_context_set_subscribe_callback(c, &ProcessTreeSource::on_event, source.get());
        pa_operation* subscribed =
            pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        pa_operation* listed =
            pa_context_get_sink_input_info_list(c, &ProcessTreeSource::on_listed, source.get());
        if (!subscribed || !listed) {
            std::string text = error_text(c);
            // These operations carry the source's address, and the source is freed on return.
            // Cancelling them keeps their callbacks from running afterwards.
            for (pa_operation* o : {subscribed, listed}) {
                if (o) {
                    pa_operation_cancel(o);
                    pa_operation_unref(o);
                }
            }
            return fail(std::move(text));
        }
        // The subscription's reply is not awaited; events start arriving on later dispatches.
        pa_operation_unref(subscribed);
        const auto done = [&] {
            return pa_operation_get_state(listed) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
        };
        const bool finished = run_until(shared.loop, done, steady_clock::now() + OPEN_TIMEOUT);
        // A listing still running after a time-out is cancelled so on_listed cannot reach a freed
        // source.
        if (pa_operation_get_state(listed) == PA_OPERATION_RUNNING) {
            pa_operation_cancel(listed);
        }
        pa_operation_unref(listed);
        if (!finished) {
            return fail(APP_TIMEOUT_TEXT);
        }
        if (pa_context_get_state(c) != PA_CONTEXT_READY) {
            return fail(error_text(c));
        }
        return std::unique_ptr<CaptureSource>(std::move(source));
    }

    // The monitor streams go before the context they were made on.
    ~ProcessTreeSource() override {
        streams_.clear();
        context_.reset();
    }

    // Only the context is checked. Ended streams are pruned in mix_into and restarted by later
    // events, so they do not fail the source.
    bool failed() const override {
        return pa_context_get_state(context_.get()) != PA_CONTEXT_READY;
    }

    void mix_into(int64_t start, std::span<float> mix) override {
        // Pruning here means a stream that ended since the last call adds nothing. Each remaining
        // lane then adds its sound to the same mix.
        std::erase_if(streams_, [](const auto& entry) { return entry.second->ended(); });
        for (auto& [index, stream] : streams_) {
            stream->lane().mix_into(start, mix);
        }
    }

  private:
    ProcessTreeSource(Shared& shared, Context context, AudioSourceSpec spec,
                      const ProcessLister& list_processes)
        : shared_(shared),
          context_(std::move(context)),
          spec_(spec),
          list_processes_(list_processes) {}

    // A nonzero eol marks the end of the list or an error, and a null info carries nothing, so
    // only real entries are judged.
    static void on_listed(pa_context*, const pa_sink_input_info* info, int eol, void* self) {
        if (eol == 0 && info) {
            static_cast<ProcessTreeSource*>(self)->consider(*info);
        }
    }

    // Only sink-input events matter. A removal drops its stream at once. A new or changed sink
    // input is looked up again, and consider judges it in on_listed on a later dispatch; if the
    // lookup cannot be sent, the event is skipped.
    static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                         void* self) {
        auto* source = static_cast<ProcessTreeSource*>(self);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            return;
        }
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            source->streams_.erase(index);
            return;
        }
        if (pa_operation* o =
                pa_context_get_sink_input_info(c, index, &ProcessTreeSource::on_listed, self)) {
            pa_operation_unref(o);
        }
    }

    // An APPLICATION spec needs an exact name match. The other kinds take a fresh process snapshot
    // on each call and look for the owner among the ids process_tree gives for the spec's process.
    // With root 100 and owner 105 in its tree, an include spec takes the stream and an exclude
    // spec leaves it.
    bool belongs(const pa_sink_input_info& info) const {
        if (spec_.kind == APPLICATION) {
            const char* name = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME);
            return name && spec_.application == name;
        }
        const std::optional<uint32_t> owner = process_id_of(&info);
        if (!owner) {
            return spec_.kind == EXCLUDE_TREE;  // nobody's: part of "everything else"
        }
        const std::vector<uint32_t> tree = process_tree(spec_.process_id, list_processes_());
        const bool inside = std::find(tree.begin(), tree.end(), *owner) != tree.end();
        return spec_.kind == EXCLUDE_TREE ? !inside : inside;
    }

    // Serves both the first listing and every change event, so it must handle a sink input already
    // held. One that no longer belongs is dropped, a live one is kept, and an ended one is
    // replaced. A stream that fails to start is not held, and a later change event tries again.
    void consider(const pa_sink_input_info& info) {
        auto existing = streams_.find(info.index);
        if (!belongs(info)) {
            if (existing != streams_.end()) {
                streams_.erase(existing);
            }
            return;
        }
        if (existing != streams_.end()) {
            // A stream that moves to another sink keeps its monitor on PipeWire; PulseAudio ends
            // the monitor, and it is started again on the new sink. Restarting a live one would
            // lose the few hundred milliseconds PipeWire takes to link a new monitor.
            if (!existing->second->ended()) {
                return;
            }
            streams_.erase(existing);
        }
        auto stream = RecordStream::start(context_.get(), shared_, info.index);
        if (stream) {
            streams_.emplace(info.index, std::move(*stream));
        }
    }

    Shared& shared_;
    Context context_;
    AudioSourceSpec spec_;
    // Refers to the system's lister, so the system must outlive this source.
    const ProcessLister& list_processes_;
    // Ordered map keyed by sink input index. Each held stream reads the shared loop and timeline
    // through shared_.
    std::map<uint32_t, std::unique_ptr<RecordStream>> streams_;  // by sink input
};

struct LoopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
using Loop = std::unique_ptr<pa_mainloop, LoopDeleter>;

class PulseCaptureSystem final : public CaptureSystem {
  public:
    // Takes over `loop`; shared_ points at it for every source this system opens.
    PulseCaptureSystem(pa_mainloop* loop, ProcessLister list_processes,
                       std::optional<std::string> server)
        : loop_(loop), list_processes_(std::move(list_processes)), server_(std::move(server)) {
        shared_.loop = loop;
    }

    Result<std::unique_ptr<CaptureSource>> open(const AudioSourceSpec& spec) override {
        // A silent spec succeeds with a null source, and nothing is connected.
        if (spec.kind == SILENT) {
            return std::unique_ptr<CaptureSource>();
        }
        // Specs is_microphone accepts go to the default source; every other kind becomes a
        // ProcessTreeSource.
        if (is_microphone(spec)) {
            return MicrophoneSource::open(shared_, server_);
        }
        return ProcessTreeSource::open(shared_, server_, spec, list_processes_);
    }

    // Sources read the timeline on each fragment, so this takes effect from the next dispatch.
    void start_timeline(TimelineStart start) override { shared_.timeline = start; }

    // Makes one prepare, poll and dispatch pass that blocks at most `bound`. The read and event
    // callbacks run inside dispatch, so the lanes fill here.
    void wait(std::chrono::milliseconds bound) override {
        const auto bound_us = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
        if (pa_mainloop_prepare(loop_.get(), static_cast<int>(bound_us)) < 0 ||
            pa_mainloop_poll(loop_.get()) < 0 || pa_mainloop_dispatch(loop_.get()) < 0) {
            std::this_thread::sleep_for(bound);  // a broken loop must not spin the thread
        }
    }

  private:
    Loop loop_;
    ProcessLister list_processes_;
    std::optional<std::string> server_;
    Shared shared_;
};

}  // namespace

// Uses its own loop and context on every call, so it shares no state with a recording thread.
Result<std::vector<std::string>> playing_applications(uint32_t own_process_id,
                                                      std::optional<std::string> server) {
    // A short limit: the share screen asks every few seconds on its own thread.
    constexpr std::chrono::milliseconds LIMIT{1000};
    constexpr const char* TIMEOUT_TEXT = "The sound server took too long to list its programs";
    Loop loop(pa_mainloop_new());
    if (!loop) {
        return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
    }
    Shared shared;
    shared.loop = loop.get();
    auto context = connect(shared, server, TIMEOUT_TEXT, LIMIT);
    if (!context) {
        return fail(std::move(context).error());
    }
    // Lives on this stack frame. The listing either ends or is cancelled before return, so the
    // callback never sees it gone.
    struct Listing {
        uint32_t own_process_id;
        std::set<std::string> names;
        bool done = false;
    } listing{own_process_id, {}};
    pa_operation* listed = pa_context_get_sink_input_info_list(
        context->get(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
            auto* l = static_cast<Listing*>(data);
            if (eol != 0 || !info) {
                // eol is negative on error and positive at the end; both stop the wait, and an
                // error is told apart below through the context state.
                l->done = true;
                return;
            }
            const char* name = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
            // A stream with no readable pid is kept, since none never equals own_process_id. The
            // set removes duplicates and sorts the names.
            if (name && *name && !info->corked && process_id_of(info) != l->own_process_id) {
                l->names.insert(name);
            }
        },
        &listing);
    if (!listed) {
        return fail(error_text(context->get()));
    }
    const bool finished = run_until(
        loop.get(),
        [&] { return listing.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context->get())); },
        steady_clock::now() + LIMIT);
    if (pa_operation_get_state(listed) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(listed);
    }
    pa_operation_unref(listed);
    if (!finished) {
        return fail(TIMEOUT_TEXT);
    }
    // The context broke before the list ended.
    if (!listing.done) {
        return fail(error_text(context->get()));
    }
    context->reset();  // before its loop
    return std::vector<std::string>(listing.names.begin(), listing.names.end());
}

// The loop is made only when the factory is called, so it is made on the calling thread. Each call
// gives a new loop and system, with copies of the lister and server.
CaptureSystemFactory pulse_capture(ProcessLister list_processes,
                                   std::optional<std::string> server) {
    return [list_processes = std::move(list_processes),
            server = std::move(server)]() -> Result<std::unique_ptr<CaptureSystem>> {
        pa_mainloop* loop = pa_mainloop_new();
        if (!loop) {
            return fail(std::string(pa_strerror(PA_ERR_INTERNAL)));
        }
        return std::unique_ptr<CaptureSystem>(
            std::make_unique<PulseCaptureSystem>(loop, list_processes, server));
    };
}

}  // namespace lumivane
