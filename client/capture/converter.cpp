#include "client/capture/converter.h"

#include <algorithm>
#include <cstring>

#include "client/capture/picture_drawer.h"

namespace lumivane {
namespace {

// BT.709 limited-range black.
constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kBlackChroma = 128;

void fill(uint8_t* plane, int stride, Rect area, uint8_t value) {
    for (uint32_t y = area.top; y < area.bottom; ++y) {
        std::memset(plane + static_cast<ptrdiff_t>(y) * stride + area.left, value, area.width());
    }
}

// Fills `frame` outside `inner` (in bytes and rows of the plane).
void fill_around(uint8_t* plane, int stride, uint32_t width, uint32_t height, Rect inner,
                 uint8_t value) {
    fill(plane, stride, {0, 0, width, inner.top}, value);
    fill(plane, stride, {0, inner.bottom, width, height}, value);
    fill(plane, stride, {0, inner.top, inner.left, inner.bottom}, value);
    fill(plane, stride, {inner.right, inner.top, width, inner.bottom}, value);
}

bool fits(Rect r, PixelSize size) {
    return r.left <= r.right && r.top <= r.bottom && r.right <= size.width &&
           r.bottom <= size.height;
}

}  // namespace

struct Converter::Impl {
    ConverterKey key;
    Rect target;                            // the destination on the chroma grid
    std::unique_ptr<PictureDrawer> drawer;  // none when nothing is drawn
};

Converter::Converter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Converter::Converter(Converter&&) noexcept = default;
Converter& Converter::operator=(Converter&&) noexcept = default;
Converter::~Converter() = default;

const ConverterKey& Converter::key() const {
    return impl_->key;
}

Result<Converter> Converter::create(const ConverterKey& key, ConverterEngine engine) {
    if (key.output_size.width % 2 != 0 || key.output_size.height % 2 != 0 ||
        !fits(key.source, key.texture_size) || !fits(key.destination, key.output_size)) {
        return fail("The picture does not fit the encoder's frame");
    }
    auto impl = std::make_unique<Impl>();
    impl->key = key;
    const Rect& d = key.destination;
    impl->target = {d.left & ~1u, d.top & ~1u, std::min(key.output_size.width, (d.right + 1) & ~1u),
                    std::min(key.output_size.height, (d.bottom + 1) & ~1u)};
    if (key.source.width() == 0 || key.source.height() == 0 || d.width() == 0 || d.height() == 0) {
        impl->target = {};
        return Converter(std::move(impl));
    }
    const PixelSize source{key.source.width(), key.source.height()};
    const PixelSize target{impl->target.width(), impl->target.height()};
    switch (engine) {
        case ConverterEngine::Fast:
            impl->drawer = make_fast_drawer(source, target);
            break;
        case ConverterEngine::Swscale:
            impl->drawer = make_swscale_drawer(source, target);
            break;
        case ConverterEngine::Portable:
            impl->drawer = make_portable_drawer(source, target);
            break;
    }
    if (!impl->drawer) {
        return fail("The picture converter could not be set up");
    }
    return Converter(std::move(impl));
}

Status Converter::convert(const BgraView& input, const Nv12View& output) {
    const ConverterKey& key = impl_->key;
    if (!(input.size == key.texture_size) || !(output.size == key.output_size) || !input.data ||
        !output.y || !output.uv) {
        return fail("The picture does not fit the encoder's frame");
    }
    const Rect& t = impl_->target;
    const PixelSize out = key.output_size;
    if (impl_->drawer) {
        const uint8_t* source = input.data + static_cast<ptrdiff_t>(key.source.top) * input.stride +
                                static_cast<ptrdiff_t>(key.source.left) * 4;
        const Nv12View target{
            output.y + static_cast<ptrdiff_t>(t.top) * output.y_stride + t.left, output.y_stride,
            output.uv + static_cast<ptrdiff_t>(t.top / 2) * output.uv_stride + t.left,
            output.uv_stride, PixelSize{t.width(), t.height()}};
        const uint32_t row_room =
            static_cast<uint32_t>(std::min(output.y_stride, output.uv_stride)) - t.left;
        if (Status drawn = impl_->drawer->draw(source, input.stride, target, row_room); !drawn) {
            return drawn;
        }
    }
    fill_around(output.y, output.y_stride, out.width, out.height, t, kBlackLuma);
    fill_around(output.uv, output.uv_stride, out.width, out.height / 2,
                {t.left, t.top / 2, t.right, t.bottom / 2}, kBlackChroma);
    return {};
}

}  // namespace lumivane
