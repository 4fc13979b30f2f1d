#include "client/recorder/recorder.h"

#include <opus/opus.h>

#include <array>
#include <memory>
#include <optional>
#include <thread>

#include "client/clock/clock.h"
#include "client/opus/opus_error.h"

namespace lumivane {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds RETRY_INTERVAL{1};
constexpr std::chrono::milliseconds WAIT_BOUND{10};

struct EncoderDeleter {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};
using Encoder = std::unique_ptr<OpusEncoder, EncoderDeleter>;

struct SourceState {
    AudioSourceSpec spec;
    steady_clock::time_point retry_at;
    std::unique_ptr<CaptureSource> source;  // none: closed, silent, or waiting to be reopened
};

class Recorder {
  public:
    explicit Recorder(RecorderArguments arguments) : args_(std::move(arguments)) {}

    Status run() {
        auto made = args_.capture();
        if (!made) {
            args_.answer.send(fail(made.error()));
            return fail(std::move(made).error());
        }
        capture_ = std::move(*made);
        for (const AudioSourceSpec& spec : args_.sources) {
            auto opened = capture_->open(spec);
            if (!opened) {
                sources_.clear();
                args_.answer.send(fail(opened.error()));
                return fail(std::move(opened).error());
            }
            sources_.push_back({spec, steady_clock::now(), std::move(*opened)});
        }
        args_.answer.send(Status());
        args_.answer = {};

        const int64_t started = std::max<int64_t>(0, now_100ns() - args_.media_origin_100ns);
        start_ = std::chrono::nanoseconds(started * 100);
        timeline_ = {args_.media_origin_100ns, frames_since_origin(started, 0)};
        capture_->start_timeline(timeline_);

        int error = OPUS_OK;
        encoder_.reset(opus_encoder_create(static_cast<opus_int32>(TIMELINE_RATE),
                                           TIMELINE_CHANNELS, OPUS_APPLICATION_RESTRICTED_LOWDELAY,
                                           &error));
        if (!encoder_) {
            return fail("Opus encodes the frame: " + opus_error_text(error));
        }
        opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(OPUS_BITRATE_BPS));
        recheck_.emplace(steady_clock::now());

        while (true) {
            if (has_open_source()) {
                capture_->wait(WAIT_BOUND);
            } else {
                std::this_thread::sleep_for(WAIT_BOUND);
            }
            if (!take_commands()) {
                return Status();
            }
            if (!args_.include_discord) {
                reopen(recheck_->run(specs(), args_.own_process_id, steady_clock::now(),
                                     args_.list_processes));
            }
            run_sources();
            if (Status encoded = encode_due(); !encoded) {
                return encoded;
            }
        }
    }

  private:
    bool has_open_source() const {
        for (const SourceState& s : sources_) {
            if (s.source) {
                return true;
            }
        }
        return false;
    }

    // The specs as one list, for the retargeting rules; written back by sync_specs.
    std::vector<AudioSourceSpec>& specs() {
        specs_.clear();
        for (const SourceState& s : sources_) {
            specs_.push_back(s.spec);
        }
        return specs_;
    }

    // Closes the changed sources so that the next run reopens them with their new spec.
    void reopen(const std::vector<size_t>& changed) {
        for (size_t i : changed) {
            sources_[i].spec = specs_[i];
            sources_[i].source.reset();
            sources_[i].retry_at = steady_clock::now();
        }
    }

    // False when the thread is to end.
    bool take_commands() {
        while (auto command = args_.commands.try_receive()) {
            if (std::holds_alternative<RecorderCommand::Stop>(command->body)) {
                return false;
            }
            const uint64_t window = std::get<RecorderCommand::WindowChanged>(command->body).window;
            const std::optional<uint32_t> owner =
                args_.window_owner ? args_.window_owner(window) : std::nullopt;
            reopen(retarget_on_window_change(specs(), owner.value_or(0), args_.include_discord,
                                             args_.list_processes));
        }
        return !args_.commands.closed_and_empty();
    }

    void run_sources() {
        const auto now = steady_clock::now();
        for (SourceState& s : sources_) {
            if (s.source && s.source->failed()) {
                // Its part of the mix is silence until it is back.
                s.source.reset();
                s.retry_at = now + RETRY_INTERVAL;
            } else if (!s.source && s.spec.kind != SILENT && now >= s.retry_at) {
                s.retry_at = now + RETRY_INTERVAL;
                auto opened = capture_->open(s.spec);
                if (opened) {
                    s.source = std::move(*opened);
                }
            }
        }
    }

    Status encode_due() {
        const int64_t horizon =
            frames_since_origin(now_100ns(), args_.media_origin_100ns + MIX_DELAY_100NS) -
            timeline_.offset_frames;
        std::vector<AudioPacket> packets;
        while (next_frame_ * OPUS_FRAME_FRAMES + OPUS_FRAME_FRAMES <= horizon) {
            std::array<float, OPUS_FRAME_FRAMES * TIMELINE_CHANNELS> frame{};
            for (SourceState& s : sources_) {
                if (s.source) {
                    s.source->mix_into(next_frame_ * OPUS_FRAME_FRAMES, frame);
                }
            }
            std::vector<uint8_t> data(OPUS_MAX_PACKET_BYTES);
            const opus_int32 size =
                opus_encode_float(encoder_.get(), frame.data(), OPUS_FRAME_FRAMES, data.data(),
                                  OPUS_MAX_PACKET_BYTES);
            if (size < 0) {
                return fail("Opus encodes the frame: " + opus_error_text(size));
            }
            data.resize(static_cast<size_t>(size));
            packets.push_back(
                {std::move(data), start_ + next_frame_ * std::chrono::milliseconds(10), {}});
            ++next_frame_;
        }
        for (AudioPacket& packet : packets) {
            packet.made = steady_clock::now();
            if (args_.packets) {
                args_.packets(std::move(packet));
            }
        }
        return Status();
    }

    RecorderArguments args_;
    std::unique_ptr<CaptureSystem> capture_;
    // Declared after the capture system: sources close before the system that opened them.
    std::vector<SourceState> sources_;
    std::vector<AudioSourceSpec> specs_;
    TimelineStart timeline_;
    std::chrono::nanoseconds start_{0};
    int64_t next_frame_ = 0;
    Encoder encoder_;
    std::optional<DiscordRecheck> recheck_;
};

}  // namespace

Status run_recorder(RecorderArguments arguments) {
    Recorder recorder(std::move(arguments));
    return recorder.run();
}

}  // namespace lumivane
