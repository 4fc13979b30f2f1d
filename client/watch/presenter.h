// The Viewer's presenter: shows decoded pictures in the video surface of the Viewer window, scaled
// to fit with the aspect ratio kept and black bands around. The platform backend (linux/) draws
// with the GPU; the video thread owns the presenter and is the only thread that calls it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/watch/h264_decoder.h"

namespace lumivane {

// Where the picture goes inside a surface, in pixels from the top-left corner:
// [left, right) × [top, bottom).
struct PictureRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const PictureRect&) const = default;
};

// The largest rectangle of the crop's aspect ratio that fits a width × height surface, centred
// (rounding down). Zero sizes count as 1 so that nothing divides by zero.
PictureRect letterbox(const CropRect& crop, uint32_t width, uint32_t height);

class Presenter {
  public:
    // Releases the GPU objects; called on the video thread.
    virtual ~Presenter() = default;

    // The surface's new size in pixels. A zero width or height (a minimised window) keeps the old
    // size; so does the unchanged size, which costs nothing.
    virtual Status resize(uint32_t width, uint32_t height) = 0;

    // Draws the visible part of `picture` letterboxed into the whole surface and shows it without
    // waiting for the vertical blank; at most one shown frame is still in flight when this
    // returns. The picture may be released as soon as this returns. Errors are the graphics
    // library's text.
    virtual Status present(const DecodedPicture& picture) = 0;

    // The statistics panel: these lines in a small translucent panel over the picture's top-left
    // corner, from the next present on; no lines hide it. Called twice a second at most while
    // shown, so the costly part (laying out the text) belongs here, not in present.
    virtual Status set_overlay(const std::vector<std::string>& lines) = 0;

    // How it draws, for the statistics overlay ("OpenGL", "pixel shader").
    virtual std::string way() const { return {}; }
};

// A presenter around another one that passes everything on; wrappers that watch the presenter
// (the first picture, counts in tests) override what they watch and call the inner one.
class ForwardingPresenter : public Presenter {
  public:
    explicit ForwardingPresenter(std::unique_ptr<Presenter> inner) : inner_(std::move(inner)) {}
    Status resize(uint32_t width, uint32_t height) override {
        return inner_->resize(width, height);
    }
    Status present(const DecodedPicture& picture) override { return inner_->present(picture); }
    Status set_overlay(const std::vector<std::string>& lines) override {
        return inner_->set_overlay(lines);
    }
    std::string way() const override { return inner_->way(); }

  private:
    std::unique_ptr<Presenter> inner_;
};

}  // namespace lumivane
