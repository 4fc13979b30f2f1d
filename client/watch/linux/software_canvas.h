// What both software presenters share: libyuv scales and converts each picture on the CPU into a
// canvas of the surface's size (B G R X words, BT.709), letterboxed between black bands, with the
// statistics panel blended over it. Each presenter only hands the canvas to its display server.
#pragma once

#include <QImage>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/watch/presenter.h"

namespace lumivane {

// Pixels a picture is drawn into: `width` × `height` 32-bit words, B G R X in memory, `stride`
// bytes a row. `placed` says where the last picture drawn into this memory went (the rest is
// black); empty for memory that was never drawn into, which is then blackened whole.
struct Canvas {
    uint8_t* pixels = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int stride = 0;
    PictureRect placed;
};

class SoftwareCanvas {
  public:
    // Draws `picture` letterboxed into `canvas` with the panel over its top-left corner. Returns
    // what changed: the picture's rectangle, or the whole canvas when its bands were drawn anew.
    Result<PictureRect> draw(const DecodedPicture& picture, Canvas& canvas);

    // Lays the panel's lines out (no lines hide it); costly, so only when they change.
    void set_overlay(const std::vector<std::string>& lines);

  private:
    // Scales the visible part of the picture to w × h (when the sizes differ) and converts it to
    // B G R X at `target`.
    Status convert(const DecodedPicture& picture, uint8_t* target, int stride, int w, int h);

    std::vector<uint8_t> scaled_;
    QImage panel_;
};

// The state both software presenters keep the same way: the surface's size, the panel, and
// whether the next picture must go out whole (bands included).
class SoftwarePresenterBase : public Presenter {
  public:
    SoftwarePresenterBase(uint32_t width, uint32_t height)
        : width_(std::max<uint32_t>(width, 1)), height_(std::max<uint32_t>(height, 1)) {}

    // Also the window's way of asking for the whole surface again (after it was shown), so the
    // next picture goes out with its bands.
    Status resize(uint32_t width, uint32_t height) override {
        if (width != 0 && height != 0) {
            width_ = width;
            height_ = height;
        }
        whole_ = true;
        return {};
    }

    Status set_overlay(const std::vector<std::string>& lines) override {
        canvas_.set_overlay(lines);
        return {};
    }

  protected:
    uint32_t width_;
    uint32_t height_;
    bool whole_ = true;
    SoftwareCanvas canvas_;
};

}  // namespace lumivane
