// What a decoder does when several pictures come out of one access unit: only the newest goes on
// to be shown, and each older one is released as soon as a newer one arrives.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "base/result.h"

namespace lumivane {

template <class Picture>
class NewestPicture {
  public:
    // Calls `pull` (returning Result<std::optional<Picture>, std::string>) until it yields none.
    // Returns how many pictures came out, or the first error, which also releases the picture
    // held so far.
    template <class Pull>
    Result<std::size_t> pull_all(Pull&& pull) {
        std::size_t count = 0;
        for (;;) {
            auto pulled = pull();
            if (!pulled) {
                newest_.reset();
                return fail(std::move(pulled).error());
            }
            if (!pulled->has_value()) {
                return count;
            }
            newest_ = std::move(**pulled);
            ++count;
        }
    }

    bool has_value() const { return newest_.has_value(); }

    // The newest picture; has_value() must be true. Leaves nothing held.
    Picture take() {
        Picture picture = std::move(*newest_);
        newest_.reset();
        return picture;
    }

  private:
    std::optional<Picture> newest_;
};

}  // namespace lumivane
