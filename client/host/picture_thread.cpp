#include "client/host/picture_thread.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "client/capture/converter.h"
#include "client/capture/geometry.h"
#include "client/clock/clock.h"
#include "client/pacing/pacer.h"
#include "client/stats/counters.h"
#include "client/stats/statistics.h"

namespace lumivane {
namespace {

namespace pc = picture_command;
namespace pe = picture_event;
using SteadyClock = std::chrono::steady_clock;

// The start-up answer: the encoded format or the error's text. A channel closed without one means
// the thread ended abnormally.
using Answer = std::variant<PictureReady, std::string>;

constexpr const char* NO_OUTPUT_TEXT = "the encoder reported output but had none";

uint16_t u16(uint32_t value) {
    return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF));
}

class PictureWorker {
  public:
    PictureWorker(PictureThreadArgs args, Channel<PictureCommand> commands,
                  Sender<PictureCommand> self)
        : args_(std::move(args)), commands_(std::move(commands)), self_(std::move(self)) {}

    void run(const Sender<Answer>& answer) {
        stats_ =
            start_statistics<HostCounters>(args_.statistics_folder, SteadyClock::now(),
                                           HostCounters{.bitrate_bps = settings().bitrate_bps});
        auto ready = start_up();
        if (!ready) {
            answer.send(std::move(ready).error());
            end();
            return;
        }
        answer.send(*ready);
        if (Status ran = loop(); !ran) {
            args_.events(pe::PictureFailed{ran.error()});
        }
        end();
    }

  private:
    PictureSettings& settings() { return args_.settings; }

    Result<PictureReady> start_up() {
        auto opened = open_capture(args_.source);
        if (!opened) {
            return fail(std::move(opened).error());
        }
        capture_generation_ = issued_capture_generation_;
        capture_ = std::move(opened->capture);
        const PixelSize size = encoded_size(opened->item_size, settings().height_limit);
        auto encoder = new_encoder(size);
        if (!encoder) {
            return fail(std::move(encoder).error());
        }
        encoder_ = std::move(*encoder);
        encoder_size_ = size;
        pacer_.emplace(settings().frame_rate, args_.stream_origin, opened->item_size);
        return PictureReady{u16(size.width), u16(size.height), u16(settings().frame_rate)};
    }

    // Runs until Stop (success) or a fatal error.
    Status loop() {
        for (;;) {
            std::optional<PictureCommand> command;
            if (const auto wake = pacer_->next_wake(now_100ns())) {
                const int64_t delay = std::max<int64_t>(*wake - now_100ns(), 0);
                command = commands_.receive_until(SteadyClock::now() +
                                                  std::chrono::nanoseconds(delay * 100));
            } else {
                command = commands_.receive();
            }
            // The channel never closes while self_ lives: no command means the wake-up time came.
            const int64_t now = now_100ns();
            if (command) {
                if (std::holds_alternative<pc::Stop>(*command)) {
                    return {};
                }
                if (Status handled = handle(std::move(*command), now); !handled) {
                    return handled;
                }
            }
            if (pacer_->resize_due(now)) {
                const PixelSize size =
                    encoded_size(pacer_->content_size(), settings().height_limit);
                auto encoder = new_encoder(size);
                if (!encoder) {
                    return fail(std::move(encoder).error());
                }
                adopt_encoder(std::move(*encoder), size);
            }
            if (Status submitted = submit_due(now); !submitted) {
                return submitted;
            }
        }
    }

    Status handle(PictureCommand command, int64_t now) {
        return std::visit([&](auto&& c) { return on(std::move(c), now); }, std::move(command));
    }

    Status on(CaptureFrame c, int64_t now) {
        if (c.generation != capture_generation_ || !capture_ || c.content_size.width == 0 ||
            c.content_size.height == 0) {
            return {};  // dropping the frame closes it
        }
        count([](HostCounters& k) { ++k.captured; });
        const PixelSize content = c.content_size;
        OfferResult<CapturedFrame> offered =
            pacer_->offer_frame(c.capture_time, content, c.texture_size, std::move(c.frame));
        if (!offered.accepted) {
            count([](HostCounters& k) { ++k.throttled; });
            return {};
        }
        if (offered.to_close) {
            count([](HostCounters& k) { ++k.replaced; });
        }
        // Each capture keeps its own frames at the content's size (Windows' resizes its frame pool
        // itself), so nothing here asks for a resize.
        (void)pacer_->content_size_changed(content, encoded_size(content, settings().height_limit),
                                           encoder_size_, now);
        return {};
    }

    Status on(SourceClosed c, int64_t) {
        if (c.generation == capture_generation_ && capture_) {
            capture_.reset();
            (void)pacer_->forget_frames();
            args_.events(pe::SourceLost{});
        }
        return {};
    }

    Status on(CaptureFailed c, int64_t) {
        if (c.generation == capture_generation_ && capture_) {
            return fail(std::move(c.error));
        }
        return {};
    }

    Status on(EncoderEvent e, int64_t now) {
        if (e.generation != encoder_generation_) {
            return {};
        }
        switch (e.kind) {
            case EncoderEvent::Kind::WANTS_INPUT:
                pacer_->wants_input();
                return {};
            case EncoderEvent::Kind::HAS_OUTPUT:
                return take_output(now);
            case EncoderEvent::Kind::DRAINED:
                return {};
        }
        return {};
    }

    Status on(EncoderFailed e, int64_t) {
        if (e.generation == encoder_generation_) {
            return fail(std::move(e.error));
        }
        return {};
    }

    Status on(pc::RequestKeyframe, int64_t) {
        pacer_->request_keyframe();
        count([](HostCounters& k) { ++k.keyframe_requests; });
        return {};
    }

    Status on(pc::SetBitrate b, int64_t) {
        settings().bitrate_bps = b.bitrate_bps;
        count([&](HostCounters& k) { k.bitrate_bps = b.bitrate_bps; });
        if (encoder_->set_bitrate(b.bitrate_bps)) {
            return {};
        }
        // An encoder that cannot change its rate while running is replaced at the same size.
        auto encoder = new_encoder(encoder_size_);
        if (!encoder) {
            return fail(std::move(encoder).error());
        }
        adopt_encoder(std::move(*encoder), encoder_size_);
        return {};
    }

    Status on(pc::SwitchSource s, int64_t) {
        auto opened = open_capture(s.source);
        if (!opened) {
            args_.events(pe::SwitchFailed{std::move(opened).error()});
            return {};
        }
        const PixelSize size = encoded_size(opened->item_size, settings().height_limit);
        std::unique_ptr<Encoder> encoder;
        if (size != encoder_size_) {
            auto started = new_encoder(size);
            if (!started) {
                args_.events(pe::SwitchFailed{std::move(started).error()});
                return {};  // the new capture closes as `opened` goes
            }
            encoder = std::move(*started);
        }
        capture_generation_ = issued_capture_generation_;
        capture_ = std::move(opened->capture);
        pacer_->set_content_size(opened->item_size);
        (void)pacer_->forget_frames();
        args_.events(pe::SourceSwitched{s.source});
        if (encoder) {
            adopt_encoder(std::move(encoder), size);
        }
        return {};
    }

    Status on(pc::Stop, int64_t) { return {}; }  // handled by the loop

    // Submits the picture the pacer offers, if any.
    Status submit_due(int64_t now) {
        std::optional<Submission<CapturedFrame>> next = pacer_->next_submission(now);
        if (!next) {
            return {};
        }
        if (!surface_) {
            auto allocated = encoder_->allocate_surface();
            if (!allocated) {
                return fail(std::move(allocated).error());
            }
            if (!*allocated) {
                (void)pacer_->return_frame(std::move(next->paced));
                return {};
            }
            surface_ = std::move(*allocated);
        }
        const bool keyframe = pacer_->keyframe_decision(now);
        const PacedFrame<CapturedFrame>& paced = next->paced;
        const Placement place = placement(paced.content_size, paced.texture_size, encoder_size_,
                                          settings().height_limit);
        const ConverterKey key = converter_key(paced.texture_size, place);
        if (!converter_ || converter_->key() != key) {
            converter_.reset();
            auto created = Converter::create(key);
            if (!created) {
                return fail(std::move(created).error());
            }
            converter_.emplace(std::move(*created));
        }
        if (Status converted = converter_->convert(paced.frame.pixels(), surface_->view());
            !converted) {
            return converted;
        }
        const int64_t sample_time = pacer_->sample_time(next->picture_time);
        if (Status submitted = encoder_->submit(std::move(surface_), sample_time, keyframe);
            !submitted) {
            return submitted;
        }
        submissions_.emplace_back(sample_time, SteadyClock::now());
        count([](HostCounters& k) { ++k.encoded; });
        (void)pacer_->submitted(std::move(next->paced), sample_time);
        return {};
    }

    Status take_output(int64_t now) {
        auto taken = encoder_->take_output();
        if (!taken) {
            return fail(std::move(taken).error());
        }
        if (!*taken) {
            return fail(NO_OUTPUT_TEXT);
        }
        EncodedUnit unit = std::move(**taken);  // already repaired by the encoder
        if (unit.keyframe) {
            pacer_->keyframe_out(now);
        }
        std::optional<std::chrono::nanoseconds> encode_time;
        while (!submissions_.empty() && submissions_.front().first < unit.sample_time) {
            submissions_.pop_front();
        }
        if (!submissions_.empty() && submissions_.front().first == unit.sample_time) {
            encode_time = SteadyClock::now() - submissions_.front().second;
            submissions_.pop_front();
        }
        count([&](HostCounters& k) {
            k.add_output(unit.data.size(), unit.keyframe);
            if (encode_time) {
                k.encode.add(*encode_time);
            }
        });
        args_.events(pe::EncodedFrame{
            std::move(unit.data), std::chrono::nanoseconds(unit.sample_time * 100), unit.keyframe});
        return {};
    }

    // Every attempt takes a generation of its own, so a capture that was opened and dropped again
    // cannot be mistaken for a later one.
    Result<OpenedCapture> open_capture(SourceId source) {
        return args_.capturer->open_capture(
            source, settings().frame_rate, ++issued_capture_generation_,
            [self = self_](CaptureMessage message) {
                std::visit([&](auto&& m) { self.send(PictureCommand(std::move(m))); },
                           std::move(message));
            });
    }

    Result<std::unique_ptr<Encoder>> new_encoder(PixelSize size) {
        const EncoderConfig config =
            encoder_config(size.width, size.height, settings().frame_rate, settings().bitrate_bps);
        const uint64_t generation = ++issued_encoder_generation_;
        auto started = args_.start_encoder(
            config, settings().software_encoder, generation,
            [self = self_](EncoderMessage message) {
                return std::visit([&](auto&& m) { return self.send(PictureCommand(std::move(m))); },
                                  std::move(message));
            });
        if (started) {
            encoder_generation_ = generation;
        }
        return started;
    }

    // The old encoder's late events carry an older generation and are ignored from now on.
    void adopt_encoder(std::unique_ptr<Encoder> encoder, PixelSize size) {
        converter_.reset();
        surface_.reset();
        encoder_ = std::move(encoder);
        encoder_size_ = size;
        pacer_->encoder_replaced();
        // A still screen sends no new frame: without this the new encoder (and the Viewers, who
        // were told of a new format) would get no picture until the screen changed.
        pacer_->request_keyframe();
        submissions_.clear();
        args_.events(
            pe::FormatChanged{u16(size.width), u16(size.height), u16(settings().frame_rate)});
    }

    template <class Update>
    void count(Update&& update) {
        record_update(stats_, SteadyClock::now(), std::forward<Update>(update));
    }

    void end() {
        capture_.reset();
        converter_.reset();
        surface_.reset();
        encoder_.reset();
        if (pacer_) {
            (void)pacer_->forget_frames();
        }
        close_statistics(stats_);
    }

    PictureThreadArgs args_;
    Channel<PictureCommand> commands_;
    Sender<PictureCommand> self_;  // keeps the command channel open while the thread runs

    std::unique_ptr<Capture> capture_;
    uint64_t capture_generation_ = 0;
    uint64_t issued_capture_generation_ = 0;
    std::unique_ptr<Encoder> encoder_;
    uint64_t encoder_generation_ = 0;
    uint64_t issued_encoder_generation_ = 0;
    PixelSize encoder_size_;
    std::optional<Converter> converter_;
    std::unique_ptr<EncoderSurface> surface_;
    std::optional<Pacer<CapturedFrame>> pacer_;
    std::deque<std::pair<int64_t, SteadyClock::time_point>> submissions_;
    StatisticsState<HostCounters> stats_;
};

}  // namespace

Result<std::pair<PictureThread, PictureReady>> PictureThread::start(PictureThreadArgs args) {
    Channel<PictureCommand> commands;
    Sender<PictureCommand> sender = commands.sender();
    Channel<Answer> answers;
    std::thread thread([args = std::move(args), commands = std::move(commands), self = sender,
                        answer = answers.sender()]() mutable {
        PictureWorker worker(std::move(args), std::move(commands), std::move(self));
        worker.run(answer);
    });
    std::optional<Answer> answer = answers.receive();
    if (!answer) {
        thread.join();
        return fail("The picture stopped as it started: it panicked");
    }
    if (auto* error = std::get_if<std::string>(&*answer)) {
        thread.join();
        return fail(std::move(*error));
    }
    return std::pair<PictureThread, PictureReady>(
        PictureThread(std::move(sender), std::move(thread)), std::get<PictureReady>(*answer));
}

PictureThread& PictureThread::operator=(PictureThread&& other) noexcept {
    if (this != &other) {
        stop();
        commands_ = std::move(other.commands_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

void PictureThread::stop() {
    if (thread_.joinable()) {
        commands_.send(picture_command::Stop{});
        thread_.join();
    }
    commands_ = Sender<PictureCommand>();
}

}  // namespace lumivane
