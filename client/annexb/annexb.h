// Byte-level toolkit for H.264 Annex B access units: finding NAL units, reading their types, and
// making sure every keyframe carries the stream's SPS and PPS so that a Viewer can start decoding
// at it. Nothing here rewrites a NAL unit, touches emulation-prevention bytes or changes the
// framing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivane {

inline constexpr uint8_t NAL_TYPE_SPS = 7;
inline constexpr uint8_t NAL_TYPE_PPS = 8;
inline constexpr uint8_t NAL_TYPE_AUD = 9;

// One NAL unit as byte offsets [begin, end) into its buffer. It starts at its start code (at the
// leading zero of a four-byte one) and runs to the next span's begin or the buffer's end, so it
// includes any trailing zero bytes. Bytes before the first start code belong to no span.
struct NalUnitSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const NalUnitSpan&) const = default;
};

// Every NAL unit span of `buffer`, in order. Empty when there is no 00 00 01.
std::vector<NalUnitSpan> split_nal_units(std::span<const uint8_t> buffer);

// The low five bits of the byte after the span's first 01 byte; 0 when there is no such byte inside
// the span. A span reaching past the buffer is cut at its end.
uint8_t nal_unit_type(std::span<const uint8_t> buffer, NalUnitSpan span);

// True when some span is an SPS and some span is a PPS.
bool has_parameter_sets(std::span<const uint8_t> access_unit);

// The SPS and PPS spans of the unit, concatenated in stream order with their start codes; empty
// unless the unit has both.
std::vector<uint8_t> parameter_sets(std::span<const uint8_t> access_unit);

// Inserts `sets` after a leading access unit delimiter, or at offset 0 when the first span is not
// one (or there is no span). The unit grows in place; nothing is removed. `sets` must not point
// into `access_unit`.
void insert_parameter_sets(std::vector<uint8_t>& access_unit, std::span<const uint8_t> sets);

// Where the encoder keeps its parameter sets outside the stream (for FFmpeg, the codec's
// extradata). Implemented by the encoder; called only on the Host video thread.
class ParameterSetSource {
  public:
    virtual ~ParameterSetSource() = default;
    // The encoder's out-of-band SPS and PPS in Annex B form; empty when it has none or the lookup
    // failed. Anything else in the buffer is ignored, and it is used only if it holds both sets.
    virtual std::vector<uint8_t> output_parameter_sets() = 0;
};

// The parameter sets last seen from one encoder. Belongs to that encoder and is dropped with it, so
// a new encoder (new size, bitrate fallback, Source switch) starts with an empty cache.
class ParameterSetCache {
  public:
    // Applied to every encoded access unit before it is handed on. `keyframe` is the encoder's own
    // flag for the unit. A unit carrying both sets refreshes the cache; while the cache is empty
    // the encoder's out-of-band sets are tried; a keyframe missing its sets gets the cached ones.
    // Non-keyframes are never changed, and a keyframe with nothing known goes out unchanged.
    void repair(std::vector<uint8_t>& access_unit, bool keyframe, ParameterSetSource& source);

    // The cached SPS and PPS; empty when none are known yet.
    std::span<const uint8_t> sets() const { return sets_; }

  private:
    std::vector<uint8_t> sets_;
};

}  // namespace lumivane
