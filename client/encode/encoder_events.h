// The events thread every encoder runs: the encoder posts event kinds on a private queue from the
// Host video thread, and this thread forwards them, in order and tagged with the encoder's
// generation, to the sink. A synchronous encoder thus reports exactly as an asynchronous one, and
// the sink is never called on the thread that drives the encoder.
#pragma once

#include <cstdint>
#include <thread>

#include "base/channel.h"
#include "client/encode/encoder.h"

namespace lumivane {

class EncoderEventThread {
  public:
    EncoderEventThread(uint64_t generation, EncoderEventSink sink);
    // Closes the queue: the thread forwards what is still queued, sends EncoderFailed ("the
    // encoder has shut down") and ends; then it is joined.
    ~EncoderEventThread();
    EncoderEventThread(const EncoderEventThread&) = delete;
    EncoderEventThread& operator=(const EncoderEventThread&) = delete;

    // Never blocks. Dropped once the sink has refused an event.
    void post(EncoderEvent::Kind kind) { sender_.send(kind); }

  private:
    void run(uint64_t generation, EncoderEventSink sink);

    Channel<EncoderEvent::Kind> queue_;
    Sender<EncoderEvent::Kind> sender_;
    std::thread thread_;
};

// The text of the EncoderFailed that ends a dropped encoder's events.
inline constexpr const char* ENCODER_SHUT_DOWN_TEXT = "the encoder has shut down";

}  // namespace lumivane
