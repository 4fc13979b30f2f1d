/*
 * Exercises the Annex B toolkit through table-driven cases: splitting buffers into spans and
 * reading their types, finding parameter sets only when both are present, inserting them after a
 * leading delimiter, and the cache's repair rules. Short byte constants stand for whole NAL units,
 * and cat joins them into access units. A counting fake source shows when the cache asks the
 * encoder for its out-of-band sets.
 */
#include "client/annexb/annexb.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace lumivane {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order; with no parts the result is empty.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// SPS and PPS use four-byte start codes and the rest use three-byte ones, so the cases mix both
// framings. The low five bits of the byte after 01 give the types 7, 8, 6, 9, 5 and 1; for
// example, 0x67 & 0x1F = 7.
const Bytes SPS = {0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x1F};
const Bytes PPS = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80};
const Bytes SEI = {0x00, 0x00, 0x01, 0x06, 0x05, 0x11};
const Bytes AUD = {0x00, 0x00, 0x01, 0x09, 0x10};
const Bytes IDR = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
const Bytes SLICE = {0x00, 0x00, 0x01, 0x41, 0x9A, 0x02};

// One splitting case: the expected spans, and for each span in order the type nal_unit_type should
// read from it.
struct SplitCase {
    std::string name;
    Bytes buffer;
    std::vector<NalUnitSpan> spans;
    std::vector<uint8_t> types;
};

TEST(AnnexB, SplitsIntoSpansAndReadsTypes) {
    // In the first case the start code is found at index 1, and its leading zero at 0 joins it,
    // giving {0, 6}. In the four-zeros case the start code found at 7 takes only the zero at 6, so
    // the zero at 5 stays in the AUD span {0, 6}.
    const std::vector<SplitCase> cases = {
        {"four-byte first start code",
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x65, 0xCC},
         {{0, 6}, {6, 11}, {11, 16}},
         {7, 8, 5}},
        {"two bytes", {0, 0}, {}, {}},
        {"no start code", {0x01, 0x02, 0x00, 0x01, 0x00, 0x00}, {}, {}},
        {"garbage before the first start code", {0xAB, 0xCD, 0, 0, 1, 0x65, 0x01}, {{2, 7}}, {5}},
        // Only one of the four zeros joins the start code; the other stays with the AUD.
        {"four zero bytes before 01",
         {0, 0, 1, 0x09, 0x10, 0, 0, 0, 0, 1, 0x65, 0xAA},
         {{0, 6}, {6, 12}},
         {9, 5}},
        {"span that is only a start code",
         {0, 0, 1, 0x65, 0xAA, 0, 0, 1},
         {{0, 5}, {5, 8}},
         {5, 0}},
        {"buffer that is only a start code", {0, 0, 1}, {{0, 3}}, {0}},
        // The 01 ending one start code is never taken as the leading zero of the next.
        {"back-to-back start codes", {0, 0, 1, 0, 0, 1, 0x67}, {{0, 3}, {3, 7}}, {0, 7}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Types are read from the returned spans, so a wrong split shows up in both checks.
        const std::vector<NalUnitSpan> spans = split_nal_units(c.buffer);
        EXPECT_EQ(spans, c.spans);
        std::vector<uint8_t> types;
        for (NalUnitSpan span : spans) {
            types.push_back(nal_unit_type(c.buffer, span));
        }
        EXPECT_EQ(types, c.types);
    }
}

// The spans are cut at the buffer's size of 3. The 01 at index 2 has no byte after it, so the type
// is 0, and a span starting past the end reads nothing and also gives 0.
TEST(AnnexB, TypeOfASpanPastTheBufferStopsAtItsEnd) {
    const Bytes buffer = {0, 0, 1};
    EXPECT_EQ(nal_unit_type(buffer, {0, 100}), 0);
    EXPECT_EQ(nal_unit_type(buffer, {7, 9}), 0);
}

struct SetsCase {
    std::string name;
    Bytes unit;
    // Otherwise parameter_sets must return exactly these bytes.
    Bytes sets;  // empty: has_parameter_sets is false
};

// "stream order kept" shows the sets come back in the unit's order, PPS before SPS, not sorted by
// type. "no span" has the SPS and PPS type bytes but no 00 00 01, so nothing is found.
TEST(AnnexB, FindsParameterSetsOnlyWhenBothArePresent) {
    const std::vector<SetsCase> cases = {
        {"SPS, PPS, IDR", cat({SPS, PPS, IDR}), cat({SPS, PPS})},
        {"AUD and SEI skipped", cat({AUD, SPS, SEI, PPS, IDR}), cat({SPS, PPS})},
        {"stream order kept", cat({PPS, SLICE, SPS}), cat({PPS, SPS})},
        {"SPS without PPS", cat({SPS, IDR}), {}},
        {"PPS without SPS", cat({AUD, PPS, IDR}), {}},
        {"no span", {0x67, 0x68}, {}},
    };
    for (const SetsCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_parameter_sets(c.unit), !c.sets.empty());
        EXPECT_EQ(parameter_sets(c.unit), c.sets);
    }
}

// Only the first span is looked at. With an AUD further in, the sets go at offset 0. The garbage
// before the first start code belongs to no span, so the AUD after it still counts as first.
TEST(AnnexB, InsertsAfterALeadingDelimiterOrAtTheStart) {
    const Bytes P = cat({SPS, PPS});
    const Bytes garbage = {0xAB, 0xCD};
    struct Case {
        std::string name;
        Bytes unit;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"AUD first", cat({AUD, IDR}), cat({AUD, P, IDR})},
        {"no AUD", IDR, cat({P, IDR})},
        {"AUD not first", cat({SEI, AUD, IDR}), cat({P, SEI, AUD, IDR})},
        {"no span", {0x00, 0x00}, cat({P, {0x00, 0x00}})},
        {"garbage before the AUD stays", cat({garbage, AUD, IDR}), cat({garbage, AUD, P, IDR})},
        {"empty buffer", {}, P},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes unit = c.unit;
        insert_parameter_sets(unit, P);
        EXPECT_EQ(unit, c.expected);
    }
}

// Returns the same header on every call and counts the calls, so tests can see when repair asks
// the source.
class FakeSource : public ParameterSetSource {
  public:
    explicit FakeSource(Bytes header) : header_(std::move(header)) {}
    std::vector<uint8_t> output_parameter_sets() override {
        ++calls;
        return header_;
    }
    int calls = 0;

  private:
    Bytes header_;
};

// The first call asks the source because the cache is empty, and that fills the cache, yet neither
// non-keyframe is touched.
TEST(ParameterSetCache, NonKeyframesAreNeverChanged) {
    FakeSource source(cat({SPS, PPS}));
    ParameterSetCache cache;
    Bytes unit = cat({AUD, SLICE});
    cache.repair(unit, false, source);
    EXPECT_EQ(unit, cat({AUD, SLICE}));
    ASSERT_FALSE(cache.sets().empty());
    cache.repair(unit, false, source);
    EXPECT_EQ(unit, cat({AUD, SLICE}));
}

// The first complete unit fills the cache, so the source is never asked. A non-keyframe carrying
// new sets, with three-byte start codes and an SEI between them, replaces those sets. The later
// keyframe then gets the new pair after its AUD.
TEST(ParameterSetCache, StreamRefreshesTheCacheAndTheSourceIsNotAsked) {
    const Bytes sps2 = {0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x28};
    const Bytes pps2 = {0x00, 0x00, 0x01, 0x68, 0xCE, 0x3C};
    FakeSource source(cat({SPS, PPS}));
    ParameterSetCache cache;

    Bytes first = cat({AUD, SPS, PPS, IDR});
    cache.repair(first, true, source);
    EXPECT_EQ(first, cat({AUD, SPS, PPS, IDR}));  // already complete
    EXPECT_EQ(Bytes(cache.sets().begin(), cache.sets().end()), cat({SPS, PPS}));

    Bytes second = cat({sps2, SEI, pps2, SLICE});
    cache.repair(second, false, source);
    EXPECT_EQ(Bytes(cache.sets().begin(), cache.sets().end()), cat({sps2, pps2}));

    Bytes keyframe = cat({AUD, IDR});
    cache.repair(keyframe, true, source);
    EXPECT_EQ(keyframe, cat({AUD, sps2, pps2, IDR}));
    EXPECT_EQ(source.calls, 0);
}

// The first call, a non-keyframe on an empty cache, asks the source and keeps only its SPS and
// PPS. The keyframe then finds the cache filled, so the source is not asked again, and with no AUD
// the sets go at offset 0.
TEST(ParameterSetCache, SourceIsAskedOnlyWhileTheCacheIsEmpty) {
    // The out-of-band header may carry other units; only its SPS and PPS are kept.
    FakeSource source(cat({SEI, SPS, PPS}));
    ParameterSetCache cache;
    Bytes slice = SLICE;
    cache.repair(slice, false, source);
    Bytes keyframe = IDR;
    cache.repair(keyframe, true, source);
    EXPECT_EQ(source.calls, 1);
    EXPECT_EQ(keyframe, cat({SPS, PPS, IDR}));
}

// Each header leaves the cache empty: an empty lookup, a lone SPS, or bytes with no 00 00 01 and
// so no span. Because the cache stays empty, every repair asks again.
TEST(ParameterSetCache, KeyframeGoesOutUnchangedWhenNoSetsAreKnown) {
    struct Case {
        std::string name;
        Bytes header;
    };
    const std::vector<Case> cases = {
        {"lookup failed", {}},
        {"SPS without PPS", SPS},
        {"not Annex B", {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSource source(c.header);
        ParameterSetCache cache;
        for (int i = 0; i < 2; ++i) {
            Bytes keyframe = cat({AUD, IDR});
            cache.repair(keyframe, true, source);
            EXPECT_EQ(keyframe, cat({AUD, IDR}));
        }
        EXPECT_TRUE(cache.sets().empty());
        EXPECT_EQ(source.calls, 2);  // still empty, so asked again
    }
}

}  // namespace
}  // namespace lumivane
