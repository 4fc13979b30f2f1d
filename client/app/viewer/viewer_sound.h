// The Viewer's volume and mute as the user sets them, each change sent to the window's audio
// thread; shared by every platform's Viewer window.
#pragma once

#include <cstdint>
#include <optional>

#include "base/channel.h"
#include "client/player/audio_player.h"

namespace lumivane {

class ViewerSound {
  public:
    // The audio thread's inbox; none for a Session without sound.
    void attach(Sender<AudioMessage> sender) { sender_ = std::move(sender); }

    bool muted() const { return muted_; }
    uint8_t volume() const { return volume_; }

    void toggle_muted() {
        muted_ = !muted_;
        send_volume();
    }
    // Choosing a volume also unmutes.
    void set_volume(uint8_t percent) {
        muted_ = false;
        volume_ = percent;
        send_volume();
    }
    void stop() {
        if (sender_) {
            sender_->send({AudioMessage::Stop{}});
        }
    }

  private:
    void send_volume() {
        if (sender_) {
            sender_->send({AudioMessage::Volume{volume_, muted_}});
        }
    }

    std::optional<Sender<AudioMessage>> sender_;
    bool muted_ = false;
    uint8_t volume_ = 100;
};

}  // namespace lumivane
