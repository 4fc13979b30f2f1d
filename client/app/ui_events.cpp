#include "client/app/ui_events.h"

#include <utility>

namespace lumivane {

void UiWaker::set(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    action_ = std::move(action);
}

void UiWaker::clear() {
    std::lock_guard lock(mutex_);
    action_ = nullptr;
}

void UiWaker::wake() {
    // Held while waking: clear() must not return while a wake may still reach the window.
    std::lock_guard lock(mutex_);
    if (action_) {
        action_();
    }
}

void UiSender::send(UiEvent event) const {
    if (!sender_.send(UiMessage{generation_, std::move(event)})) {
        return;
    }
    if (waker_) {
        waker_->wake();
    }
}

UiEventQueue::UiEventQueue() : waker_(std::make_shared<UiWaker>()) {}

UiEventQueue::~UiEventQueue() {
    waker_->clear();
    channel_.close();
}

size_t UiEventQueue::drain(const std::function<std::optional<uint64_t>()>& current,
                           const std::function<void(UiEvent)>& handle) {
    size_t handled = 0;
    while (auto message = channel_.try_receive()) {
        const std::optional<uint64_t> running = current();
        if (!running || *running != message->generation) {
            continue;
        }
        handle(std::move(message->event));
        ++handled;
    }
    return handled;
}

namespace {

class UiHostNotices final : public HostNotices {
  public:
    explicit UiHostNotices(UiSender sender) : sender_(std::move(sender)) {}
    void post(HostNotice notice) override { sender_.send(ui_event::Host{std::move(notice)}); }

  private:
    UiSender sender_;
};

class UiViewerEvents final : public ViewerEvents {
  public:
    explicit UiViewerEvents(UiSender sender) : sender_(std::move(sender)) {}
    void joined(ViewerJoined joined) override { sender_.send(ui_event::Joined{std::move(joined)}); }
    void host_reconnecting() override { sender_.send(ui_event::HostReconnecting{}); }
    void host_reconnected() override { sender_.send(ui_event::HostReconnected{}); }
    void ended_with_text(std::string text) override {
        sender_.send(ui_event::EndedWithText{std::move(text)});
    }

  private:
    UiSender sender_;
};

}  // namespace

std::shared_ptr<HostNotices> host_notices_to(UiSender sender) {
    return std::make_shared<UiHostNotices>(std::move(sender));
}

std::shared_ptr<ViewerEvents> viewer_events_to(UiSender sender) {
    return std::make_shared<UiViewerEvents>(std::move(sender));
}

}  // namespace lumivane
