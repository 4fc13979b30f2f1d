// lumivane-cli watch --frames: decoded pictures written as PNG files for a person to look at.
#pragma once

#include <string>

#include "base/result.h"
#include "client/watch/h264_decoder.h"

namespace lumivane {

// Writes the visible part of `picture` as an RGB PNG at `path` (BT.709 limited range, as the
// presenter shows it). Errors carry the library's or the system's text.
Status write_png(const DecodedPicture& picture, const std::string& path);

}  // namespace lumivane
