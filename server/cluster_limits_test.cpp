// The cluster's limits on two nodes (each its own directory connection and its own local guard)
// sharing a real redis-server, with a guesser's Joins spread over both as the relay makes them:
// the node's own guard, then the cluster's check, then the refusal counted in both.
#include "server/cluster_limits.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/cluster/directory.h"
#include "tests/support/redis_server.h"
#include "tests/support/runtime.h"

namespace lumivane::relay {
namespace {

using namespace std::chrono_literals;

struct Node {
    Node(std::unique_ptr<cluster::Directory> d, JoinGuessLimits limits)
        : directory(std::move(d)), guard(limits), limits(*directory, limits, 2) {}
    std::unique_ptr<cluster::Directory> directory;
    JoinGuard guard;
    ClusterLimits limits;
};

class ClusterLimitsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto redis = test::RedisServer::start();
        ASSERT_TRUE(redis) << redis.error();
        redis_ = std::move(*redis);
    }

    std::vector<std::unique_ptr<Node>> nodes(JoinGuessLimits limits) {
        std::vector<std::unique_ptr<Node>> out;
        for (const char* id : {"a", "b"}) {
            cluster::DirectoryConfig config;
            config.redis_host = redis_->host();
            config.redis_port = redis_->port();
            config.node_id = id;
            config.cluster_secret = "a cluster secret of thirty-two b";
            auto directory = cluster::Directory::create(config);
            EXPECT_TRUE(directory) << directory.error();
            out.push_back(std::make_unique<Node>(std::move(*directory), limits));
        }
        return out;
    }

    // A Join of a code no one holds from `address` on `node`: whether it was looked up (and so
    // refused and counted) rather than throttled.
    bool guess(Node& node, const asio::ip::address& address) {
        if (!node.guard.may_try(address, Clock::now()) ||
            !runtime_.run(node.limits.may_try(address, node.guard), 5s)) {
            return false;
        }
        node.guard.refused(address, Clock::now());
        run(node.limits.count_refused(address, node.guard));
        return true;
    }

    void run(asio::awaitable<void> work) {
        auto done = [](asio::awaitable<void> w) -> asio::awaitable<bool> {
            co_await std::move(w);
            co_return true;
        }(std::move(work));
        runtime_.run(std::move(done), 5s);
    }

    std::unique_ptr<test::RedisServer> redis_;
    test::Runtime runtime_;
};

TEST_F(ClusterLimitsTest, GuessesSpreadOverNodesMeetOneBudget) {
    struct Case {
        const char* what;
        JoinGuessLimits limits;
        bool one_address;
        int looked_up;
    };
    // Refills too slow to matter during the test.
    const Case cases[] = {
        // Each node remembers the address after its first refusal and asks the cluster first.
        {"one address", {.address_burst = 10, .address_refill = 1h}, true, 10},
        // A new address each time: each node learns that everyone's budget is spent from one
        // refusal past it, then asks the cluster about every Join.
        {"many addresses", {.global_burst = 20, .global_per_second = 0.001}, false, 20 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto both = nodes(c.limits);
        int looked_up = 0;
        for (unsigned i = 0; i < 60; ++i) {
            const auto address = asio::ip::address_v4(0xc0000200u + (c.one_address ? 1 : i));
            looked_up += guess(*both[i % 2], address) ? 1 : 0;
        }
        EXPECT_EQ(looked_up, c.looked_up);
        ASSERT_TRUE(redis_->cli({"FLUSHALL"}));
    }
}

// Everyone's budget spent, a node's own bucket of everyone's refusals refills within a fraction
// of a second; new addresses still meet the cluster's rate, not that rate on every node.
TEST_F(ClusterLimitsTest, EveryonesSpentBudgetHoldsOnEveryNodeWhileItRefills) {
    const double per_second = 10;
    auto both = nodes({.global_burst = 20, .global_per_second = per_second});
    int looked_up = 0;
    const auto began = Clock::now();
    for (unsigned i = 0; Clock::now() - began < 1500ms; ++i) {
        looked_up += guess(*both[i % 2], asio::ip::address_v4(0xc6336400u + i)) ? 1 : 0;
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // The burst, what refilled meanwhile, and one refusal a node before it learnt of the rest.
    EXPECT_LE(looked_up, 20 + per_second * seconds + 2 + 1) << "over " << seconds << " s";
    EXPECT_GE(looked_up, 20);
}

TEST_F(ClusterLimitsTest, SessionSlotsHoldAcrossNodesAndComeBack) {
    auto both = nodes({});
    const auto host = asio::ip::make_address("2001:db8:1:2::7");
    const auto same_machine = asio::ip::make_address("2001:db8:1:2::8");
    const auto take = [&](Node& node, const asio::ip::address& address) {
        return runtime_.run(node.limits.take_session_slot(address), 5s);
    };
    EXPECT_TRUE(take(*both[0], host));
    EXPECT_TRUE(take(*both[1], same_machine));
    EXPECT_FALSE(take(*both[0], host)) << "a cap of 2 over both nodes";
    run(both[1]->limits.give_back_session_slot(same_machine));
    EXPECT_TRUE(take(*both[0], host));

    // Redis restarted empty: renewals state each node's count again.
    ASSERT_TRUE(redis_->restart());
    for (auto& node : both) {
        for (int i = 0; i < 50; ++i) {
            run(node->limits.renew_session_slots());
            const auto exists = redis_->cli({"EXISTS", "slots:sessions:2001:db8:1:2::"});
            if (exists && *exists == "1") {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_FALSE(take(*both[1], host)) << "node a's two Sessions were counted anew";
}

}  // namespace
}  // namespace lumivane::relay
