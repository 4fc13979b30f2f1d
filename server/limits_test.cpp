/*
 * Checks the Join throttling, the per-address slot cap, the shared byte budget and the Host's
 * release order. Every call is given an explicit time offset from one fixed T0, so refills and
 * waits are exercised without sleeping and the results do not depend on the wall clock.
 */
#include "server/limits.h"

#include <gtest/gtest.h>

#include "server/release_order.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

// Read once; tests only add offsets to it.
const auto T0 = Clock::now();

asio::ip::address ip(const char* text) {
    return asio::ip::make_address(text);
}

TEST(JoinGuard, AMistypingViewerIsNeverThrottledAGuesserIs) {
    JoinGuard guard(JoinGuessLimits{});
    const auto viewer = ip("192.0.2.1");
    const auto guesser = ip("198.51.100.7");
    for (int i = 0; i < 3; ++i) {
        // The viewer spends 3 of the default burst of 10.
        ASSERT_TRUE(guard.may_try(viewer, T0));
        guard.refused(viewer, T0);
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(guard.may_try(guesser, T0)) << i;
        guard.refused(guesser, T0);
    }
    EXPECT_FALSE(guard.may_try(guesser, T0));
    // At 59s the guesser's bucket holds 59/60 of a token, short of one.
    EXPECT_FALSE(guard.may_try(guesser, T0 + 59s));
    // At exactly one 60s refill a whole token is back.
    EXPECT_TRUE(guard.may_try(guesser, T0 + 60s)) << "one more a minute";
    guard.refused(guesser, T0 + 60s);
    // The refusal at 60s spent it; at 61s only 1/60 has returned.
    EXPECT_FALSE(guard.may_try(guesser, T0 + 61s));
    // The viewer still holds 7 tokens of its own, and the global bucket 1,987 of 2,000.
    EXPECT_TRUE(guard.may_try(viewer, T0 + 1s)) << "others are not affected";
}

// One machine may hold a whole IPv6 /64, and IPv4 may arrive mapped into IPv6.
TEST(JoinGuard, AddressesAreCountedByMachine) {
    // A burst of 1: one refusal spends a key.
    JoinGuard guard(JoinGuessLimits{.address_burst = 1});
    const struct {
        const char* spent;
        const char* same_machine;
        const char* other;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:3::1"},
        {"::ffff:203.0.113.5", "203.0.113.5", "203.0.113.6"},
    };
    for (const auto& c : cases) {
        guard.refused(ip(c.spent), T0);
        // address_key maps this to the key just charged.
        EXPECT_FALSE(guard.may_try(ip(c.same_machine), T0)) << c.same_machine;
        // The IPv6 case differs in the fourth group, so another /64; the IPv4 case is the next
        // address.
        EXPECT_TRUE(guard.may_try(ip(c.other), T0)) << c.other;
    }
}

// Each of 100 addresses is refused once, leaving its bucket below full, so once 50 are tracked
// forget_idle frees nothing and later ones are charged to the global bucket alone.
TEST(JoinGuard, ManyAddressesTogetherMeetTheGlobalLimitAndTheTableStaysBounded) {
    JoinGuard guard(
        JoinGuessLimits{.global_burst = 100, .global_per_second = 10, .addresses_tracked = 50});
    for (unsigned i = 0; i < 100; ++i) {
        const auto address = asio::ip::address_v4(0x0a000000u + i);
        // Before refusal i the global bucket still holds 100 - i tokens.
        ASSERT_TRUE(guard.may_try(address, T0)) << i;
        guard.refused(address, T0);
    }
    EXPECT_LE(guard.addresses_tracked(), 50u);
    // All 100 global tokens are spent.
    EXPECT_FALSE(guard.may_try(ip("192.0.2.99"), T0)) << "everyone waits for the global bucket";
    // Ten per second is one token per 100ms, so 2 are back at 200ms.
    EXPECT_TRUE(guard.may_try(ip("192.0.2.99"), T0 + 200ms));
}

// Other nodes of a cluster said the limit is reached: the next Join is throttled here at once,
// and the bucket refills from empty as it would after ten refusals.

// A guesser that goes on refusal after refusal (parallel connections that all passed the check,
// or refusals counted on other nodes) costs everyone's bucket only its own allowance.
TEST(JoinGuard, OneAddressCannotEmptyEveryonesBucket) {
    JoinGuard guard(JoinGuessLimits{.global_burst = 20, .global_per_second = 1});
    const auto guesser = ip("198.51.100.7");
    for (int i = 0; i < 1000; ++i) {
        // Without asking may_try first; only the first 10, while the guesser's own bucket has
        // tokens, reach the global 20.
        guard.refused(guesser, T0);
    }
    EXPECT_FALSE(guard.may_try(guesser, T0));
    for (unsigned i = 0; i < 10; ++i) {
        const auto other = asio::ip::address_v4(0x0a000000u + i);
        // Each other address takes one of the remaining 10 global tokens.
        EXPECT_TRUE(guard.may_try(other, T0)) << i;
        guard.refused(other, T0);
    }
    EXPECT_FALSE(guard.may_try(ip("192.0.2.99"), T0)) << "the other 10 of everyone's 20 are spent";
}
TEST(JoinGuard, ExhaustedElsewhereThrottlesAtOnceAndRefills) {
    JoinGuard guard(JoinGuessLimits{.global_burst = 100, .global_per_second = 10});
    const auto guesser = ip("198.51.100.7");
    EXPECT_FALSE(guard.remembers(guesser, T0));
    // Creates the guesser's bucket already empty.
    guard.exhausted(guesser, T0);
    EXPECT_TRUE(guard.remembers(guesser, T0));
    EXPECT_FALSE(guard.may_try(guesser, T0));
    EXPECT_TRUE(guard.may_try(ip("192.0.2.1"), T0)) << "only that address";
    // The default 60s refill returns one token.
    EXPECT_TRUE(guard.may_try(guesser, T0 + 60s));
    // By 600s ten tokens are back, a full burst, so nothing is owed.
    EXPECT_FALSE(guard.remembers(guesser, T0 + 600s)) << "paid off";
    guard.exhausted_everywhere(T0 + 60s);
    EXPECT_FALSE(guard.may_try(ip("192.0.2.1"), T0 + 60s)) << "everyone waits";
    // Ten per second: one token 100ms after emptying.
    EXPECT_TRUE(guard.may_try(ip("192.0.2.1"), T0 + 60s + 100ms));
}

TEST(AddressSlots, CapPerAddressAndGiveBack) {
    AddressSlots slots(2);
    EXPECT_TRUE(slots.take(ip("192.0.2.1")));
    EXPECT_TRUE(slots.take(ip("192.0.2.1")));
    // A cap of 2 per address.
    EXPECT_FALSE(slots.take(ip("192.0.2.1")));
    EXPECT_TRUE(slots.take(ip("192.0.2.2")));
    slots.give_back(ip("192.0.2.1"));
    // give_back frees one of the two slots.
    EXPECT_TRUE(slots.take(ip("192.0.2.1")));
}

TEST(MemoryBudget, SharedItemsGiveTheirBytesBackWithTheLastReference) {
    auto budget = std::make_shared<MemoryBudget>(1000);
    ASSERT_TRUE(budget->try_take(600));
    // 401 exceeds the 400 left.
    EXPECT_FALSE(budget->try_take(401));
    // 600 is not above three quarters of 1000, which is 750.
    EXPECT_FALSE(budget->nearly_full());
    // share_item takes nothing itself; it returns the 600 taken above.
    SharedItem item = share_item(Bytes(600, 1), budget);
    SharedItem copy = item;
    ASSERT_TRUE(budget->try_take(200));
    // 800 is above 750.
    EXPECT_TRUE(budget->nearly_full());
    item.reset();
    // copy still holds the bytes, so nothing is returned yet.
    EXPECT_EQ(budget->used(), 800u);
    copy.reset();
    // The last reference returns 600.
    EXPECT_EQ(budget->used(), 200u);
}

// --- the Host's release order ---------------------------------------------------------------

Item item_of(std::uint8_t tag) {
    // Ten bytes each, so waiting_bytes counts 10 per item; the first byte is the tag.
    return Item{std::make_shared<const Bytes>(Bytes(10, tag)), T0};
}

// The tags released, 0 for a lost item.
std::vector<int> tags(const ReleaseOrder::Released& released) {
    std::vector<int> out;
    for (const auto& item : released.items) {
        // A null entry stands for a lost item.
        out.push_back(item ? (*item->bytes)[0] : 0);
    }
    return out;
}

TEST(ReleaseOrder, ItemsGoOutInStreamOrder) {
    ReleaseOrder order(1000ms);
    for (std::uint64_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(order.opened(i));
    }
    order.finished(2, item_of(3), T0);
    order.finished(1, item_of(2), T0);
    EXPECT_TRUE(tags(order.release(T0)).empty());
    // Items 2 and 3 wait behind place 0: 20 bytes.
    EXPECT_EQ(order.waiting_bytes(), 20u);
    order.finished(0, item_of(1), T0);
    EXPECT_EQ(tags(order.release(T0)), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(order.waiting_bytes(), 0u);
    EXPECT_FALSE(order.opened(1)) << "a place already passed";
}

// A lost packet makes a stream's first data arrive after its successor's: the stream keeps its
// place, and the items go out in order once it has come.
TEST(ReleaseOrder, AStreamThatArrivesAfterItsSuccessorKeepsItsPlace) {
    ReleaseOrder order(1000ms);
    ASSERT_TRUE(order.opened(0));
    order.finished(0, item_of(1), T0);
    EXPECT_EQ(tags(order.release(T0)), (std::vector<int>{1}));
    ASSERT_TRUE(order.opened(2));
    order.finished(2, item_of(3), T0 + 10ms);
    EXPECT_TRUE(tags(order.release(T0 + 10ms)).empty());
    ASSERT_TRUE(order.opened(1));
    EXPECT_FALSE(order.opened(1)) << "opened once only";
    order.finished(1, item_of(2), T0 + 60ms);
    EXPECT_EQ(tags(order.release(T0 + 60ms)), (std::vector<int>{2, 3}));
}

TEST(ReleaseOrder, MissingAndUnfinishedItemsHoldUpTheOthersOnlySoLong) {
    ReleaseOrder order(1000ms);
    ASSERT_TRUE(order.opened(0));
    ASSERT_TRUE(order.opened(3));  // 1 and 2 have not shown up
    order.finished(3, item_of(4), T0 + 100ms);
    // The expected release is 1000ms after stream 3 finished at T0+100ms, so 1099ms is still too
    // early.
    EXPECT_TRUE(tags(order.release(T0 + 1099ms)).empty());
    const auto released = order.release(T0 + 1100ms);
    EXPECT_EQ(tags(released), (std::vector<int>{0, 0, 0, 4}));
    // The given-up places are 0, still open, and 1 and 2, never opened.
    EXPECT_EQ(released.given_up, (std::vector<std::uint64_t>{0, 1, 2}));
    order.finished(0, item_of(1), T0 + 2000ms);  // too late: ignored
    EXPECT_FALSE(order.opened(2)) << "given up";
    EXPECT_TRUE(tags(order.release(T0 + 2000ms)).empty());
    EXPECT_EQ(order.waiting_bytes(), 0u);
}

TEST(ReleaseOrder, StreamsBeforeTheHostRoleAreSkipped) {
    ReleaseOrder order(1000ms);
    // Places through 4 are skipped, so 5 is the next to open.
    order.skip_through(4);
    EXPECT_FALSE(order.opened(4));
    ASSERT_TRUE(order.opened(5));
    order.finished(5, item_of(6), T0);
    EXPECT_EQ(tags(order.release(T0)), (std::vector<int>{6}));
}

}  // namespace
}  // namespace lumivane::relay
