// How the statistics panel looks on every platform: the lines in white on translucent black, a
// little in from the picture's top-left corner. Each platform lays the text out with its own fonts.
#pragma once

namespace lumivane {

inline constexpr int PANEL_MARGIN = 8;   // pixels from the picture's top-left corner
inline constexpr int PANEL_PADDING = 6;  // pixels around the text
inline constexpr int PANEL_FONT_PIXELS = 13;
inline constexpr int PANEL_ALPHA = 160;  // of the black behind the text, out of 255

}  // namespace lumivane
