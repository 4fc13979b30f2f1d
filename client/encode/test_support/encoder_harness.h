// Drives an encoder the way the Host video thread does: a picture is submitted only after a
// "wants input" event, and an access unit is taken only after a "has output" event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "client/encode/encoder.h"

namespace lumivane::test {

class EncoderHarness {
  public:
    // Starts an encoder with the generation and a sink into this harness.
    using Starter =
        std::function<Result<std::unique_ptr<Encoder>>(uint64_t generation, EncoderEventSink)>;

    // The platform's software encoder.
    explicit EncoderHarness(const EncoderConfig& config, uint64_t generation = 1)
        : EncoderHarness(
              [&config](uint64_t g, EncoderEventSink sink) {
                  return start_encoder(config, true, g, std::move(sink));
              },
              generation) {}

    EncoderHarness(const Starter& start, uint64_t generation) : generation_(generation) {
        auto started = start(generation, [sender = messages_.sender()](EncoderMessage message) {
            return sender.send(std::move(message));
        });
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        encoder_ = std::move(*started);
    }

    bool ok() const { return encoder_ != nullptr; }
    Encoder& encoder() { return *encoder_; }
    // Drops the encoder; its last message stays receivable.
    void drop() { encoder_.reset(); }

    // The next message from the events thread; fails the test after ten seconds.
    std::optional<EncoderMessage> next_message() {
        auto message =
            messages_.receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (!message) {
            ADD_FAILURE() << "no encoder event";
        }
        return message;
    }

    // Waits for "wants input", draws a picture with `draw`, submits it and returns the units that
    // came out of it (everything reported before the next "wants input").
    std::vector<EncodedUnit> encode(const std::function<void(const Nv12View&)>& draw,
                                    int64_t sample_time, bool keyframe = false) {
        std::vector<EncodedUnit> units;
        if (!await_input(units)) {
            return units;
        }
        --credits_;
        auto surface = encoder_->allocate_surface();
        if (!surface || !*surface) {
            ADD_FAILURE() << "no surface";
            return units;
        }
        draw((*surface)->view());
        if (auto submitted = encoder_->submit(std::move(*surface), sample_time, keyframe);
            !submitted) {
            ADD_FAILURE() << submitted.error();
            return units;
        }
        await_input(units);
        return units;
    }

  private:
    bool await_input(std::vector<EncodedUnit>& units) {
        while (credits_ == 0) {
            auto message = next_message();
            if (!message) {
                return false;
            }
            if (auto* failed = std::get_if<EncoderFailed>(&*message)) {
                ADD_FAILURE() << failed->error;
                return false;
            }
            const auto& event = std::get<EncoderEvent>(*message);
            EXPECT_EQ(event.generation, generation_);
            if (event.kind == EncoderEvent::Kind::WANTS_INPUT) {
                ++credits_;
            } else if (event.kind == EncoderEvent::Kind::HAS_OUTPUT) {
                auto unit = encoder_->take_output();
                if (!unit || !*unit) {
                    ADD_FAILURE() << "\"has output\" without output";
                    return false;
                }
                units.push_back(std::move(**unit));
            }
        }
        return true;
    }

    uint64_t generation_;
    Channel<EncoderMessage> messages_;
    std::unique_ptr<Encoder> encoder_;
    int credits_ = 0;
};

// Frame duration in 100-ns ticks.
inline int64_t frame_ticks(uint32_t frame_rate) {
    return 10'000'000 / frame_rate;
}

}  // namespace lumivane::test
