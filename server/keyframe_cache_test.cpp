#include "server/keyframe_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivane::relay {
namespace {

using Kind = KeyframeCache::Kind;

// Items of a script: a letter for the kind (K keyframe, P frame, D description, L a lost item)
// and its size in bytes; each item's first byte is its position in the script.
struct Step {
    char kind;
    std::size_t size = 10;
};

// What the cache holds after the script, as the script positions of its items.
std::vector<int> after(const std::vector<Step>& script, std::size_t max_items,
                       std::size_t max_bytes) {
    KeyframeCache cache(max_items, max_bytes);
    for (std::size_t i = 0; i < script.size(); ++i) {
        const Step& step = script[i];
        if (step.kind == 'L') {
            cache.clear();
            continue;
        }
        Bytes bytes(step.size, 0);
        bytes[0] = static_cast<std::uint8_t>(i);
        Item item{std::make_shared<const Bytes>(std::move(bytes)), {}};
        cache.add(item, step.kind == 'K'   ? Kind::Keyframe
                        : step.kind == 'P' ? Kind::Frame
                                           : Kind::Other);
    }
    std::vector<int> held;
    std::size_t bytes = 0;
    for (const Item& item : cache.items()) {
        held.push_back((*item.bytes)[0]);
        bytes += item.bytes->size();
    }
    EXPECT_EQ(cache.bytes(), bytes);
    return held;
}

TEST(KeyframeCache, HoldsTheNewestKeyframeAndWhatFollowsWithinItsBudget) {
    const struct {
        std::string name;
        std::vector<Step> script;
        std::size_t max_items, max_bytes;
        std::vector<int> held;
    } cases[] = {
        {"frames before a keyframe are of no use", {{'P'}, {'P'}}, 8, 1000, {}},
        {"a keyframe and what follows", {{'P'}, {'K'}, {'P'}, {'P'}}, 8, 1000, {1, 2, 3}},
        {"a newer keyframe starts anew", {{'K'}, {'P'}, {'K'}, {'P'}}, 8, 1000, {2, 3}},
        {"a lost item breaks the chain", {{'K'}, {'P'}, {'L'}, {'P'}}, 8, 1000, {}},
        {"until the next keyframe", {{'K'}, {'L'}, {'P'}, {'K'}, {'P'}}, 8, 1000, {3, 4}},
        {"a new description drops the old stream", {{'K'}, {'P'}, {'D'}, {'P'}}, 8, 1000, {}},
        {"exactly the item budget", {{'K'}, {'P'}, {'P'}}, 3, 1000, {0, 1, 2}},
        {"over the item budget: dropped until a keyframe",
         {{'K'}, {'P'}, {'P'}, {'P'}, {'P'}},
         3,
         1000,
         {}},
        {"exactly the byte budget", {{'K', 60}, {'P', 40}}, 8, 100, {0, 1}},
        {"over the byte budget", {{'K', 60}, {'P', 41}, {'P', 1}}, 8, 100, {}},
        {"a keyframe larger than the budget", {{'K', 101}, {'P', 1}}, 8, 100, {}},
        {"zero items keep nothing", {{'K'}, {'P'}}, 0, 1000, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(after(c.script, c.max_items, c.max_bytes), c.held) << c.name;
    }
}

}  // namespace
}  // namespace lumivane::relay
