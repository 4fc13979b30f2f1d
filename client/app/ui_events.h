// The one path from tasks and threads to the user interface: a UiSender puts (generation, UiEvent)
// on an unbounded queue and wakes the main thread, which drains the queue. Events of a session
// other than the running one are dropped by the drain, so a late event can never change the
// screen of a newer session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "client/host/host_session_driver.h"
#include "client/watch/viewer_session.h"

namespace lumivane {

namespace ui_event {
struct Host {
    HostNotice notice;
};
struct Joined {
    ViewerJoined joined;
};
struct HostReconnecting {};
struct HostReconnected {};
struct Ended {};
struct EndedWithText {
    std::string text;
};
}  // namespace ui_event

using UiEvent = std::variant<ui_event::Host, ui_event::Joined, ui_event::HostReconnecting,
                             ui_event::HostReconnected, ui_event::Ended, ui_event::EndedWithText>;

struct UiMessage {
    uint64_t generation = 0;
    UiEvent event;
};

// Asks the main thread to drain. Any thread may wake; the main thread sets and clears the action,
// so that no wake reaches a window that is being destroyed.
class UiWaker {
  public:
    void set(std::function<void()> action);
    void clear();
    void wake();

  private:
    std::mutex mutex_;
    std::function<void()> action_;
};

// A session's handle on the event path; copyable, any thread, never blocks. When the receiver is
// gone the event is dropped and nobody is woken.
class UiSender {
  public:
    UiSender() = default;
    UiSender(Sender<UiMessage> sender, std::shared_ptr<UiWaker> waker, uint64_t generation)
        : sender_(std::move(sender)), waker_(std::move(waker)), generation_(generation) {}

    void send(UiEvent event) const;
    uint64_t generation() const { return generation_; }

  private:
    Sender<UiMessage> sender_;
    std::shared_ptr<UiWaker> waker_;
    uint64_t generation_ = 0;
};

// The receiving end, owned by the main window's state.
class UiEventQueue {
  public:
    UiEventQueue();
    ~UiEventQueue();  // closes the queue and clears the wake action

    UiSender sender(uint64_t generation) const { return {channel_.sender(), waker_, generation}; }
    UiWaker& waker() { return *waker_; }

    // Takes every waiting event without blocking and hands each, in arrival order, to `handle`
    // when its generation is the running session's; `current` is asked again before each event,
    // because handling one may end the session. Dropped events release what they carry. Returns
    // how many were handled.
    size_t drain(const std::function<std::optional<uint64_t>()>& current,
                 const std::function<void(UiEvent)>& handle);

  private:
    Channel<UiMessage> channel_;
    std::shared_ptr<UiWaker> waker_;
};

// The Host session driver's and the Viewer session's reports, turned into UiEvents.
std::shared_ptr<HostNotices> host_notices_to(UiSender sender);
std::shared_ptr<ViewerEvents> viewer_events_to(UiSender sender);

}  // namespace lumivane
