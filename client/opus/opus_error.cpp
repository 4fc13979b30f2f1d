/*
 * Maps a libopus error code to a readable phrase that includes the code's number, with a generic
 * text for codes not listed.
 */
#include "client/opus/opus_error.h"

#include <opus.h>

namespace lumivane {

// Only the eight listed constants get their own text; any other value, positive or negative, gets
// the generic text without its number.
std::string opus_error_text(int code) {
    switch (code) {
        case OPUS_OK:
            return "success (0)";
        case OPUS_BAD_ARG:
            return "invalid argument (-1)";
        case OPUS_BUFFER_TOO_SMALL:
            return "buffer too small (-2)";
        case OPUS_INTERNAL_ERROR:
            return "internal error (-3)";
        case OPUS_INVALID_PACKET:
            return "corrupted stream (-4)";
        case OPUS_UNIMPLEMENTED:
            return "request not implemented (-5)";
        case OPUS_INVALID_STATE:
            return "invalid state (-6)";
        case OPUS_ALLOC_FAIL:
            return "memory allocation failed (-7)";
        default:
            return "unknown error";
    }
}

}  // namespace lumivane
