// The statistics panel as both presenters draw it: the lines in white on translucent black.
#pragma once

#include <QImage>
#include <string>
#include <vector>

#include "client/watch/overlay_panel_style.h"

namespace lumivane {

// Premultiplied RGBA rows from the top; a null image for no lines. Lays text out: call only when
// the lines change, not per picture.
QImage overlay_panel(const std::vector<std::string>& lines);

}  // namespace lumivane
