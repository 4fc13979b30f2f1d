// lumivane-cli watch: joins a Session headless and reports what a Viewer would see, line by line.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/watch/h264_decoder.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// The watch command's usage lines.
extern const char* const WATCH_USAGE;

// Runs `watch CODE [options]` (the arguments after the program's name) and returns its exit code;
// none for any other command.
std::optional<int> run_watch_command(const std::vector<std::string_view>& args);

struct WatchOptions {
    // Each picture is also written there as frame-NNNNNN.png.
    std::optional<std::string> frames_folder;
    // Plays silence.
    bool mute = false;
    // Called on the decoding thread with every decoded picture: for programs that read them.
    std::function<void(const DecodedPicture&)> on_picture;
};

// Runs until the Session ends, the relay refuses or fails, or SIGINT (then it leaves politely; a
// second SIGINT gives up at once). Returns the exit code: 0 when the Session ended or the user
// left, 1 otherwise. Every frame is decoded; once a second a line says how many frames arrived, how
// many were decoded and how long a decode took on average. The sound plays on the default output,
// and the line also says how much of it is buffered.
int watch_headless(std::string_view code, const ServerSetting& setting, WatchOptions options = {});

}  // namespace lumivane
