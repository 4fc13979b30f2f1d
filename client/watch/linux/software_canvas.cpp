/*
 * Draws decoded YUV pictures into a caller's B G R X canvas. draw letterboxes the crop and
 * blackens the whole canvas when the placement moved. It then has convert write the picture at its
 * place and blends the cached panel over the picture's top-left corner. set_overlay rebuilds that
 * panel only when called, so every draw reuses one image, and convert keeps scaled_ as scratch
 * between calls.
 */
#include "client/watch/linux/software_canvas.h"

#include <libyuv/convert_argb.h>
#include <libyuv/scale.h>

#include <QPainter>
#include <cstring>

#include "client/watch/linux/overlay_panel.h"

namespace lumivane {

Result<PictureRect> SoftwareCanvas::draw(const DecodedPicture& picture, Canvas& canvas) {
    const PictureRect rect = letterbox(picture.crop, canvas.width, canvas.height);
    PictureRect changed = rect;
    // A placement that differs from the last one leaves stale pixels outside the picture, so all
    // the memory is zeroed into black bands and reported as changed.
    if (rect != canvas.placed) {
        std::memset(canvas.pixels, 0, static_cast<size_t>(canvas.stride) * canvas.height);
        canvas.placed = rect;
        changed = {0, 0, static_cast<int32_t>(canvas.width), static_cast<int32_t>(canvas.height)};
    }
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    uint8_t* target =
        canvas.pixels + static_cast<ptrdiff_t>(rect.top) * canvas.stride + rect.left * 4;
    if (Status converted = convert(picture, target, canvas.stride, w, h); !converted) {
        return fail(std::move(converted).error());
    }
    if (!panel_.isNull()) {
        // The canvas memory is wrapped in place as a QImage, so QPainter blends the panel straight
        // into the pixels.
        QImage image(canvas.pixels, static_cast<int>(canvas.width), static_cast<int>(canvas.height),
                     canvas.stride, QImage::Format_RGB32);
        QPainter painter(&image);
        // Kept inside the picture: the bands of a canvas are drawn only when the picture moves.
        painter.setClipRect(rect.left, rect.top, w, h);
        painter.drawImage(rect.left + PANEL_MARGIN, rect.top + PANEL_MARGIN, panel_);
    }
    return changed;
}

void SoftwareCanvas::set_overlay(const std::vector<std::string>& lines) {
    panel_ = overlay_panel(lines);
    if (!panel_.isNull()) {
        // The canvas holds B G R X words: the panel in the same layout blends fastest.
        panel_ = panel_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
}

Status SoftwareCanvas::convert(const DecodedPicture& picture, uint8_t* target, int stride, int w,
                               int h) {
    const CropRect& crop = picture.crop;
    // Full-range pictures take the full-range BT.709 matrix, the others the limited-range one.
    const libyuv::YuvConstants* colours =
        picture.full_range ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    const PicturePlane& luma = picture.planes[0];
    const uint8_t* y = luma.data + static_cast<ptrdiff_t>(crop.top) * luma.stride + crop.left;
    auto chroma = [&](int plane, int bytes_per_sample) {
        const PicturePlane& p = picture.planes[plane];
        // Chroma is subsampled by two both ways, so the crop offset is halved. NV12 interleaves U
        // and V, hence two bytes a sample.
        return p.data + static_cast<ptrdiff_t>(crop.top / 2) * p.stride +
               (crop.left / 2) * bytes_per_sample;
    };
    const bool nv12 = picture.format == PictureFormat::NV12;
    // Target chroma rounds up, so a 5×3 target needs 3×2 chroma samples.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    int result = 0;
    if (crop.width() == w && crop.height() == h) {
        result =
            nv12 ? libyuv::NV12ToARGBMatrix(y, luma.stride, chroma(1, 2), picture.planes[1].stride,
                                            target, stride, colours, w, h)
                 : libyuv::I420ToARGBMatrix(y, luma.stride, chroma(1, 1), picture.planes[1].stride,
                                            chroma(2, 1), picture.planes[2].stride, target, stride,
                                            colours, w, h);
    } else {
        // Scaling the YUV planes first touches fewer bytes than scaling the RGB result.
        scaled_.resize(static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch * 2);
        // scaled_ holds Y (w×h) and then U and V (cw×ch each). For NV12 the U region takes the
        // interleaved plane, cw*2 bytes a row, which fills both chroma regions.
        uint8_t* sy = scaled_.data();
        uint8_t* su = sy + static_cast<size_t>(w) * h;
        uint8_t* sv = su + static_cast<size_t>(cw) * ch;
        if (nv12) {
            result = libyuv::NV12Scale(y, luma.stride, chroma(1, 2), picture.planes[1].stride,
                                       crop.width(), crop.height(), sy, w, su, cw * 2, w, h,
                                       libyuv::kFilterBilinear);
            // A nonzero libyuv result means failure, so the conversion is skipped and that result
            // is passed on.
            result = result != 0 ? result
                                 : libyuv::NV12ToARGBMatrix(sy, w, su, cw * 2, target, stride,
                                                            colours, w, h);
        } else {
            result = libyuv::I420Scale(y, luma.stride, chroma(1, 1), picture.planes[1].stride,
                                       chroma(2, 1), picture.planes[2].stride, crop.width(),
                                       crop.height(), sy, w, su, cw, sv, cw, w, h,
                                       libyuv::kFilterBilinear);
            result = result != 0 ? result
                                 : libyuv::I420ToARGBMatrix(sy, w, su, cw, sv, cw, target, stride,
                                                            colours, w, h);
        }
    }
    // Any nonzero result fails the draw before the panel is blended.
    if (result != 0) {
        return fail("the picture cannot be converted for the window");
    }
    return {};
}

}  // namespace lumivane
