// The Windows Viewer suites' H.264 streams: made at build time by the build machine's FFmpeg
// (x264, an access unit delimiter before each picture), with FFmpeg's own decoding beside them as
// NV12 for reference. The test target defines LUMIVANE_TEST_STREAMS, the folder as Wine sees it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/annexb/annexb.h"

namespace lumivane::test {

inline constexpr int STREAM_FRAMES = 24;  // in each stream, a keyframe every 12
inline constexpr uint8_t NAL_TYPE_IDR = 5;

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool keyframe = false;
};

inline std::vector<uint8_t> read_stream_file(const std::string& name) {
    std::ifstream file(std::string(LUMIVANE_TEST_STREAMS) + name, std::ios::binary);
    EXPECT_TRUE(file) << "missing test stream " << name;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The stream cut at its access unit delimiters; an IDR slice marks a keyframe.
inline std::vector<AccessUnit> access_units(const std::vector<uint8_t>& stream) {
    std::vector<AccessUnit> units;
    for (const NalUnitSpan& nal : split_nal_units(stream)) {
        const uint8_t type = nal_unit_type(stream, nal);
        if (type == NAL_TYPE_AUD || units.empty()) {
            units.emplace_back();
        }
        units.back().keyframe |= type == NAL_TYPE_IDR;
        units.back().bytes.insert(units.back().bytes.end(), stream.begin() + nal.begin,
                                  stream.begin() + nal.end);
    }
    return units;
}

// Picture `index` of a 30 fps stream.
inline std::chrono::nanoseconds stream_timestamp(int index) {
    return std::chrono::nanoseconds(int64_t(index) * 1'000'000'000 / 30);
}

}  // namespace lumivane::test
