#include "server/keyframe_cache.h"

namespace lumivane::relay {

void KeyframeCache::add(const Item& item, Kind kind) {
    switch (kind) {
        case Kind::Keyframe:
            clear();
            break;
        case Kind::Frame:
            if (items_.empty()) {
                return;  // nothing to decode it from
            }
            break;
        case Kind::Other:
            // A new stream description: the frames kept are of the old stream, and the Joined
            // answer already carries the new one.
            clear();
            return;
    }
    if (items_.size() + 1 > max_items_ || bytes_ + item.bytes->size() > max_bytes_) {
        clear();
        return;
    }
    items_.push_back(item);
    bytes_ += item.bytes->size();
}

void KeyframeCache::clear() {
    items_.clear();
    bytes_ = 0;
}

}  // namespace lumivane::relay
