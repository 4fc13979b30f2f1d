/*
 * Three helpers around FFmpeg and the DRM folder; only logging keeps state, a once flag.
 */
#include "client/encode/linux/ffmpeg.h"

#include <algorithm>
#include <mutex>
#include <system_error>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace lumivane::ffmpeg {

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::vector<std::string> render_nodes(const std::filesystem::path& dev_dri) {
    std::vector<std::string> nodes;
    std::error_code error;
    // The error_code overload gives an empty range for a missing or unreadable folder instead of
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator(dev_dri, error)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            nodes.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting puts renderD128 before renderD129.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

void quiet_logging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace lumivane::ffmpeg
