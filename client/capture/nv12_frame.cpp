#include "client/capture/nv12_frame.h"

#include <cassert>
#include <new>

namespace lumivane {
namespace {
constexpr size_t kAlignment = 64;
}

void Nv12Frame::AlignedDelete::operator()(uint8_t* p) const {
    ::operator delete[](p, std::align_val_t{kAlignment});
}

Nv12Frame::Nv12Frame(PixelSize size) : size_(size) {
    assert(size.width % 2 == 0 && size.height % 2 == 0);
    stride_ = static_cast<int>((size.width + kAlignment - 1) / kAlignment * kAlignment);
    const size_t bytes = static_cast<size_t>(stride_) * size.height * 3 / 2;
    data_.reset(static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t{kAlignment})));
}

}  // namespace lumivane
