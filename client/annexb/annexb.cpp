#include "client/annexb/annexb.h"

#include <algorithm>

namespace lumivane {
namespace {

// Calls `visit(span)` for each NAL unit span in order until it returns false. Allocates nothing, so
// the per-picture checks below stay allocation-free.
template <class Visit>
void for_each_span(std::span<const uint8_t> buffer, Visit&& visit) {
    const std::size_t size = buffer.size();
    bool open = false;
    std::size_t open_begin = 0;
    std::size_t j = 0;
    while (j + 3 <= size) {
        if (buffer[j] == 0 && buffer[j + 1] == 0 && buffer[j + 2] == 1) {
            // At most one leading zero joins the start code; earlier zeros stay with the previous
            // span. The byte before j can never be the previous start code's 01, which is not zero.
            const std::size_t begin = (j > 0 && buffer[j - 1] == 0) ? j - 1 : j;
            if (open && !visit(NalUnitSpan{open_begin, begin})) {
                return;
            }
            open = true;
            open_begin = begin;
            j += 3;
        } else {
            ++j;
        }
    }
    if (open) {
        visit(NalUnitSpan{open_begin, size});
    }
}

bool is_parameter_set(uint8_t type) {
    return type == NAL_TYPE_SPS || type == NAL_TYPE_PPS;
}

// Replaces `out` with the unit's SPS and PPS spans; the caller has checked that both are present.
void copy_parameter_sets(std::span<const uint8_t> unit, std::vector<uint8_t>& out) {
    out.clear();
    for_each_span(unit, [&](NalUnitSpan span) {
        if (is_parameter_set(nal_unit_type(unit, span))) {
            out.insert(out.end(), unit.begin() + span.begin, unit.begin() + span.end);
        }
        return true;
    });
}

}  // namespace

std::vector<NalUnitSpan> split_nal_units(std::span<const uint8_t> buffer) {
    std::vector<NalUnitSpan> spans;
    for_each_span(buffer, [&](NalUnitSpan span) {
        spans.push_back(span);
        return true;
    });
    return spans;
}

uint8_t nal_unit_type(std::span<const uint8_t> buffer, NalUnitSpan span) {
    const std::size_t end = std::min(span.end, buffer.size());
    for (std::size_t i = span.begin; i < end; ++i) {
        if (buffer[i] == 1) {
            return i + 1 < end ? static_cast<uint8_t>(buffer[i + 1] & 0x1F) : 0;
        }
    }
    return 0;
}

bool has_parameter_sets(std::span<const uint8_t> access_unit) {
    bool sps = false;
    bool pps = false;
    for_each_span(access_unit, [&](NalUnitSpan span) {
        const uint8_t type = nal_unit_type(access_unit, span);
        sps = sps || type == NAL_TYPE_SPS;
        pps = pps || type == NAL_TYPE_PPS;
        return !(sps && pps);
    });
    return sps && pps;
}

std::vector<uint8_t> parameter_sets(std::span<const uint8_t> access_unit) {
    std::vector<uint8_t> sets;
    if (has_parameter_sets(access_unit)) {
        copy_parameter_sets(access_unit, sets);
    }
    return sets;
}

void insert_parameter_sets(std::vector<uint8_t>& access_unit, std::span<const uint8_t> sets) {
    std::size_t at = 0;
    for_each_span(access_unit, [&](NalUnitSpan first) {
        if (nal_unit_type(access_unit, first) == NAL_TYPE_AUD) {
            at = first.end;
        }
        return false;
    });
    access_unit.insert(access_unit.begin() + static_cast<std::ptrdiff_t>(at), sets.begin(),
                       sets.end());
}

void ParameterSetCache::repair(std::vector<uint8_t>& access_unit, bool keyframe,
                               ParameterSetSource& source) {
    const bool complete = has_parameter_sets(access_unit);
    if (complete) {
        // The stream itself is the freshest source; reuse the cache's storage.
        copy_parameter_sets(access_unit, sets_);
    } else if (sets_.empty()) {
        // Only asked while nothing is known: once the stream has carried its sets, it keeps them
        // current on its own.
        sets_ = parameter_sets(source.output_parameter_sets());
    }
    if (keyframe && !complete && !sets_.empty()) {
        insert_parameter_sets(access_unit, sets_);
    }
}

}  // namespace lumivane
