/*
 * Implements the events thread: the constructor starts a thread that forwards the queue to the
 * sink, and the destructor drops the sender to close the queue, then joins the thread.
 */
#include "client/encode/encoder_events.h"

#include <utility>

namespace lumivane {

EncoderEventThread::EncoderEventThread(uint64_t generation, EncoderEventSink sink)
    : sender_(queue_.sender()), thread_([this, generation, sink = std::move(sink)]() mutable {
          run(generation, std::move(sink));
      }) {}

EncoderEventThread::~EncoderEventThread() {
    sender_ = Sender<EncoderEvent::Kind>();
    thread_.join();
}

void EncoderEventThread::run(uint64_t generation, EncoderEventSink sink) {
    // Kinds still queued come out after the sender is dropped; only then does receive() yield
    // none.
    while (auto kind = queue_.receive()) {
        if (!sink(EncoderEvent{generation, *kind})) {
            // Nobody listens any more: refuse further posts instead of queueing them forever.
            queue_.close();
            return;
        }
    }
    sink(EncoderFailed{generation, ENCODER_SHUT_DOWN_TEXT});
}

}  // namespace lumivane
