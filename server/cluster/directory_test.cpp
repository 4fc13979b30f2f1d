// The cluster's directory against a real redis-server: ownership races, take-overs, expiry, and
// Redis failing under it.
#include "server/cluster/directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "server/cluster/secret_file.h"
#include "tests/support/redis_server.h"
#include "tests/support/runtime.h"

namespace lumivane::relay::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The two descriptions differ in size, rate and audio, so an entry's stream shows which node's
// write won a race or a take-over.
const StreamDescription STREAM{{VideoCodec::H264, 1280, 720, 30},
                               AudioFormat{AudioCodec::Opus, 48000, 2}};
const StreamDescription SILENT_STREAM{{VideoCodec::H264, 1920, 1080, 60}, std::nullopt};

// The parse result is dereferenced without a check, so every literal passed here must be a valid
// join code.
JoinCode code_of(std::string_view chars) {
    return *JoinCode::from_chars(chars);
}

// Every byte of the token gets the same value, so different fill values give different tokens:
// `token_of(7)` and `token_of(8)` never match.
ResumeToken token_of(std::uint8_t fill) {
    ResumeToken token;
    token.bytes.fill(fill);
    return token;
}

// Each test gets a redis-server of its own from `SetUp`. A failed start leaves `redis_` null,
// which is why tests begin with `ASSERT_TRUE(redis_)`.
class DirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override { redis_ = start_redis(); }

    // On failure this records the error and returns null instead of aborting, so the calling test
    // stops at its own assertion.
    std::unique_ptr<test::RedisServer> start_redis(std::string password = {}) {
        auto redis = test::RedisServer::start(std::move(password));
        if (!redis) {
            ADD_FAILURE() << redis.error();
            return nullptr;
        }
        return std::move(*redis);
    }

    // The call timeout (300 ms) and reconnect interval (100 ms) are shorter than the defaults so
    // the outage tests finish quickly. The TTLs keep their defaults (node 10 s, session 60 s)
    // unless a test overrides them. The 32-byte secret meets the 16-byte minimum.
    DirectoryConfig config(std::string node_id) const {
        DirectoryConfig config;
        config.redis_host = redis_->host();
        config.redis_port = redis_->port();
        config.node_id = std::move(node_id);
        config.cluster_secret = "a cluster secret of thirty-two b";
        config.call_timeout = 300ms;
        config.reconnect_interval = 100ms;
        return config;
    }

    std::unique_ptr<Directory> node(std::string node_id) {
        return node(config(std::move(node_id)));
    }
    // A failed create is recorded and returns null, so a test using the result stops at its next
    // check.
    std::unique_ptr<Directory> node(DirectoryConfig config) {
        auto directory = Directory::create(std::move(config));
        EXPECT_TRUE(directory) << directory.error();
        return directory ? std::move(*directory) : nullptr;
    }

    // Runs a directory coroutine to completion on the fixture's runtime, bounded by 5 s, which is
    // far above the 300 ms call timeout.
    template <class T>
    T wait(asio::awaitable<T> call) {
        return runtime_.run(std::move(call), 5s);
    }

    // Runs the call on a thread of its own, for calls that race.
    template <class T>
    std::future<T> start(asio::awaitable<T> call) {
        // `std::launch::async` forces a new thread, so two calls started back to back reach the
        // directory at the same time instead of one after the other.
        return std::async(std::launch::async, [this, call = std::move(call)]() mutable {
            return wait(std::move(call));
        });
    }

    // A failed lookup counts as a test failure and comes back as no entry.
    std::optional<SessionEntry> lookup(Directory& directory, const JoinCode& code) {
        auto entry = wait(directory.lookup(code));
        EXPECT_TRUE(entry) << entry.error();
        return entry ? *entry : std::nullopt;
    }

    std::unique_ptr<test::RedisServer> redis_;
    test::Runtime runtime_;
};

// Both nodes claim each of six codes at once, which gives the race several chances to show a
// double win.
TEST_F(DirectoryTest, RacingClaimsOfOneCodeHaveExactlyOneWinner) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    auto b = node("b");
    const std::string codes[] = {"ABCDEF", "BCDEFG", "CDEFGH", "DEFGHJ", "EFGHJK", "FGHJKM"};
    for (const std::string& chars : codes) {
        const JoinCode code = code_of(chars);
        auto claim_a = start(a->claim(code, token_of(1), STREAM));
        auto claim_b = start(b->claim(code, token_of(2), SILENT_STREAM));
        const auto result_a = claim_a.get();
        const auto result_b = claim_b.get();
        ASSERT_TRUE(result_a && result_b);
        // `ClaimOutcome` has two values, so two different outcomes mean exactly one `Claimed` and
        // one `CodeTaken`.
        ASSERT_NE(*result_a, *result_b) << chars;
        const bool a_won = *result_a == ClaimOutcome::Claimed;
        // The entry is read through `a` even when `b` won; any node reads the same entry.
        const auto entry = lookup(*a, code);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->origin, a_won ? "a" : "b");
        // A fresh claim always starts at epoch 1, whichever node wins.
        EXPECT_EQ(entry->epoch, 1u);
        EXPECT_TRUE(entry->host_connected);
        EXPECT_EQ(entry->stream, a_won ? STREAM : SILENT_STREAM);
    }
    // A code in use stays taken for the owner too.
    EXPECT_EQ(*wait(a->claim(code_of("ABCDEF"), token_of(3), STREAM)), ClaimOutcome::CodeTaken);
}

TEST_F(DirectoryTest, OnlyTheRightTokenAtTheCurrentEpochTakesASessionOver) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    auto c = node("c");
    const JoinCode code = code_of("HJKMNP");
    ASSERT_EQ(*wait(a->claim(code, token_of(7), STREAM)), ClaimOutcome::Claimed);
    // A 10 s grace keeps the entry alive through the rest of the test while marking the Host
    // disconnected.
    ASSERT_TRUE(*wait(a->host_lost(code, 1, 10s)));
    EXPECT_FALSE(lookup(*c, code)->host_connected);

    struct Case {
        const char* what;
        JoinCode code;
        ResumeToken token;
        std::uint64_t seen_epoch;
        TakeOver::Outcome expected;
    };
    // Each of these cases gets one condition wrong, and none may change the origin, as checked
    // after the loop.
    const Case refused[] = {
        {"wrong token", code, token_of(8), 1, TakeOver::WrongToken},
        {"epoch not seen yet", code, token_of(7), 2, TakeOver::StaleEpoch},
        {"unknown code", code_of("PQRSTU"), token_of(7), 1, TakeOver::UnknownSession},
    };
    for (const Case& t : refused) {
        auto outcome = wait(c->take_over(t.code, t.token, t.seen_epoch, SILENT_STREAM));
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->outcome, t.expected) << t.what;
    }
    EXPECT_EQ(lookup(*c, code)->origin, "a");

    // The right token at the seen epoch 1 takes over: the epoch becomes 2, `a` is named as the
    // stale origin, and `c`'s stream and a connected Host replace `a`'s.
    auto taken = wait(c->take_over(code, token_of(7), 1, SILENT_STREAM));
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->outcome, TakeOver::Taken);
    EXPECT_EQ(taken->epoch, 2u);
    EXPECT_EQ(taken->previous_origin, "a");
    const auto entry = lookup(*a, code);
    EXPECT_EQ(entry->origin, "c");
    EXPECT_EQ(entry->epoch, 2u);
    EXPECT_TRUE(entry->host_connected);
    EXPECT_EQ(entry->stream, SILENT_STREAM);

    // The old origin, still at epoch 1, can write nothing over the new owner's entry.
    const OwnedSession stale{code, 1, token_of(7), STREAM};
    // `refresh` gets one session, so `front()` is its only outcome.
    EXPECT_EQ(wait(a->refresh({stale}))->front(), RefreshOutcome::Superseded);
    EXPECT_FALSE(*wait(a->host_lost(code, 1, 1ms)));
    EXPECT_FALSE(*wait(a->end(code, 1)));
    // The right token no longer helps here: the entry is at epoch 2, so `seen_epoch` 1 is stale.
    EXPECT_EQ(wait(a->take_over(code, token_of(7), 1, STREAM))->outcome, TakeOver::StaleEpoch);
    EXPECT_EQ(lookup(*a, code)->origin, "c");

    // The current owner at the current epoch may end the Session, and the entry is then gone for
    // every node.
    EXPECT_TRUE(*wait(c->end(code, 2)));
    EXPECT_FALSE(lookup(*a, code));
}

// Whoever can write to Redis copies one Session's token hash onto another code, hoping to take
// that Session over with the first one's token: the hash names its code, so it fails.
TEST_F(DirectoryTest, ATokenHashCopiedOntoAnotherCodeTakesNothingOver) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    auto c = node("c");
    const JoinCode own = code_of("HJKMNP");
    const JoinCode victim = code_of("QRSTUV");
    ASSERT_EQ(*wait(a->claim(own, token_of(7), STREAM)), ClaimOutcome::Claimed);
    ASSERT_EQ(*wait(a->claim(victim, token_of(9), STREAM)), ClaimOutcome::Claimed);
    ASSERT_TRUE(*wait(a->host_lost(victim, 1, 10s)));
    // The script writes straight to Redis, bypassing the directory. It copies the `token` field of
    // `session:HJKMNP` into `session:QRSTUV`, so both entries hold the same hash.
    auto copied = redis_->cli({"EVAL",
                               "return redis.call('HSET', KEYS[2], 'token', "
                               "redis.call('HGET', KEYS[1], 'token'))",
                               "2", "session:HJKMNP", "session:QRSTUV"});
    ASSERT_TRUE(copied) << copied.error();
    // `token_of(7)` is the token of `own`, whose hash now sits on `victim`; it must still be
    // refused.
    auto outcome = wait(c->take_over(victim, token_of(7), 1, SILENT_STREAM));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->outcome, TakeOver::WrongToken);
    EXPECT_EQ(lookup(*c, victim)->origin, "a");
}

// Neither take-over is preceded by `host_lost`: a take-over at the current epoch needs only the
// right token.
TEST_F(DirectoryTest, RacingTakeOversOfOneEpochHaveExactlyOneWinner) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    auto b = node("b");
    auto c = node("c");
    const JoinCode code = code_of("QRSTUV");
    ASSERT_EQ(*wait(a->claim(code, token_of(4), STREAM)), ClaimOutcome::Claimed);
    auto by_b = start(b->take_over(code, token_of(4), 1, STREAM));
    auto by_c = start(c->take_over(code, token_of(4), 1, STREAM));
    const auto b_result = by_b.get();
    const auto c_result = by_c.get();
    ASSERT_TRUE(b_result && c_result);
    // Each `bool` converts to 0 or 1, so a sum of 1 means exactly one winner.
    EXPECT_EQ((b_result->outcome == TakeOver::Taken) + (c_result->outcome == TakeOver::Taken), 1);
    const auto entry = lookup(*a, code);
    // The loser saw epoch 1 too, so the epoch moves once, to 2, not to 3.
    EXPECT_EQ(entry->epoch, 2u);
    EXPECT_EQ(entry->origin, b_result->outcome == TakeOver::Taken ? "b" : "c");
}

TEST_F(DirectoryTest, EntriesExpireUnlessRefreshed) {
    ASSERT_TRUE(redis_);
    // Short TTLs for `a` only: its node entry lasts 400 ms and its sessions 1 s. `b` keeps the 10
    // s node TTL.
    DirectoryConfig short_lived = config("a");
    short_lived.session_ttl = 1s;
    short_lived.node_ttl = 400ms;
    auto a = node(short_lived);
    const JoinCode kept = code_of("VWXYZ2");
    const JoinCode lost = code_of("WXYZ23");
    for (const JoinCode& code : {kept, lost}) {
        ASSERT_EQ(*wait(a->claim(code, token_of(1), STREAM)), ClaimOutcome::Claimed);
    }
    // Draining and a load of 12 are non-default values, so the next line shows that every field of
    // `NodeInfo` comes back as written.
    ASSERT_TRUE(wait(a->announce({"127.0.0.2:4433", NodeState::Draining, 12})));
    EXPECT_EQ(*wait(a->node("a")), (NodeInfo{"127.0.0.2:4433", NodeState::Draining, 12}));
    EXPECT_FALSE(*wait(a->node("b")));
    auto b = node(config("b"));
    ASSERT_TRUE(wait(b->announce({"127.0.0.3:4433", NodeState::Serving, 0})));
    // `nodes()` lists the caller's own entry as well.
    EXPECT_EQ(*wait(b->nodes()),
              (std::map<std::string, NodeInfo>{
                  {"a", {"127.0.0.2:4433", NodeState::Draining, 12}},
                  {"b", {"127.0.0.3:4433", NodeState::Serving, 0}}}));

    // The Host of `lost` leaves; `kept` is refreshed past its first expiry, as its origin does.
    ASSERT_TRUE(*wait(a->host_lost(lost, 1, 200ms)));
    for (int i = 0; i < 4; ++i) {
        const auto outcomes = wait(a->refresh({{kept, 1, token_of(1), SILENT_STREAM}}));
        ASSERT_TRUE(outcomes) << outcomes.error();
        EXPECT_EQ(*outcomes, std::vector{RefreshOutcome::Refreshed});
        std::this_thread::sleep_for(300ms);
    }
    // `lost` had a 200 ms grace, long past after the loop.
    EXPECT_FALSE(lookup(*a, lost)) << "the grace period has passed";
    EXPECT_EQ(lookup(*a, kept)->stream, SILENT_STREAM);
    // About 1.2 s have passed since the announce, three times the 400 ms node TTL.
    EXPECT_FALSE(*wait(a->node("a"))) << "not announced again";
    const auto live = wait(b->nodes());
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->size(), 1u);
    EXPECT_TRUE(live->contains("b")) << "b's entry lives 10 s";
}

TEST_F(DirectoryTest, CallsFailWithinTheTimeoutWhileRedisIsDownAndRecoverAfter) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    const JoinCode code = code_of("XYZ234");
    const OwnedSession owned{code, 1, token_of(9), STREAM};
    ASSERT_EQ(*wait(a->claim(code, owned.token, STREAM)), ClaimOutcome::Claimed);
    // The claim just succeeded, so the last command reached Redis.
    ASSERT_TRUE(a->connected());

    struct Case {
        const char* what;
        std::function<void(test::RedisServer&)> outage;
    };
    // Both outages must make calls fail by their deadline: a server that is gone and one that is
    // frozen.
    const Case outages[] = {
        {"killed", [](test::RedisServer& redis) { redis.kill(); }},
        {"frozen", [](test::RedisServer& redis) { redis.freeze(); }},
    };
    for (const Case& t : outages) {
        SCOPED_TRACE(t.what);
        t.outage(*redis_);
        // Several calls at once, as the relay's coroutines make them: each ends by its deadline.
        std::vector<std::future<Result<std::optional<SessionEntry>>>> calls;
        const auto began = Clock::now();
        // The directory runs commands one after another, so four of these five wait behind the
        // first, yet each must fail by its own deadline.
        for (int i = 0; i < 5; ++i) {
            calls.push_back(start(a->lookup(code)));
        }
        for (auto& call : calls) {
            const auto result = call.get();
            ASSERT_FALSE(result);
            // The failure text comes from `RedisClient`'s `name_`, built as "Redis at host:port".
            EXPECT_NE(result.error().find("Redis at " + redis_->address()), std::string::npos)
                << result.error();
        }
        const auto first_error = wait(a->refresh({owned}));
        ASSERT_FALSE(first_error);
        // All five lookups were made at about `began`, so their deadlines fall near 300 ms. The
        // refresh adds at most another 300 ms, well inside the 2 s bound.
        EXPECT_LT(Clock::now() - began, 2s) << "the call timeout is 300 ms";
        EXPECT_FALSE(a->connected());

        // Back, but empty: the owner's next refresh writes its entry again.
        redis_->thaw();
        ASSERT_TRUE(redis_->restart());
        std::optional<std::vector<RefreshOutcome>> outcomes;
        // Up to 50 tries 50 ms apart. A try made before the next reconnect attempt is due fails at
        // once without touching Redis.
        for (int i = 0; i < 50 && !outcomes; ++i) {
            if (auto refreshed = wait(a->refresh({owned}))) {
                outcomes = *refreshed;
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_TRUE(outcomes) << "no reconnection";
        // The restarted Redis holds no entry, so the refresh writes it anew rather than renewing
        // it.
        EXPECT_EQ(*outcomes, std::vector{RefreshOutcome::Restored});
        EXPECT_EQ(lookup(*a, code)->origin, "a");
        // Taking the restored entry over with the original token at epoch 1 shows that its token
        // hash and epoch were written back too.
        EXPECT_EQ(wait(a->take_over(code, owned.token, 1, STREAM))->outcome, TakeOver::Taken)
            << "the restored entry keeps the token's hash";
        EXPECT_TRUE(*wait(a->end(code, 2)));
        // Ending at epoch 2 and claiming again puts the code back at epoch 1 owned by `a`, as
        // `owned` states, for the next outage case.
        ASSERT_EQ(*wait(a->claim(code, owned.token, STREAM)), ClaimOutcome::Claimed);
    }
}

TEST_F(DirectoryTest, TokenBucketsAreSharedByEveryNodeAndChargedAllOrNothing) {
    ASSERT_TRUE(redis_);
    auto a = node("a");
    auto b = node("b");
    // An error is recorded and reads as `taken == false`.
    auto attempt = [&](Directory& directory, std::vector<TokenBucket> buckets) {
        auto taken = wait(directory.take_tokens(std::move(buckets)));
        EXPECT_TRUE(taken) << taken.error();
        return taken ? *taken : TokensTaken{};
    };
    auto take = [&](Directory& directory, std::vector<TokenBucket> buckets) {
        return attempt(directory, std::move(buckets)).taken;
    };
    // Refills too slow to matter during the test.
    const TokenBucket address{"refused-join:203.0.113.7", 3, 0.001};
    const TokenBucket other{"refused-join:198.51.100.1", 3, 0.001};
    const TokenBucket everyone{"refused-join", 4, 0.001};
    // Three takes across two nodes empty `address` (capacity 3) and leave `everyone` (capacity 4)
    // with one token.
    EXPECT_TRUE(take(*a, {address, everyone}));
    EXPECT_TRUE(take(*b, {address, everyone}));
    EXPECT_TRUE(take(*a, {address, everyone}));
    auto short_one = attempt(*b, {address, everyone});
    EXPECT_FALSE(short_one.taken) << "the address has used its 3 on two nodes";
    EXPECT_EQ(short_one.empty, 0u) << "the address's bucket is the one short";
    EXPECT_TRUE(take(*b, {other, everyone})) << "the shared bucket was not charged";
    short_one = attempt(*a, {other, everyone});
    EXPECT_FALSE(short_one.taken) << "the shared bucket is empty";
    EXPECT_EQ(short_one.empty, 1u);
    for (bool expected : {true, true, false}) {
        EXPECT_EQ(take(*a, {other}), expected) << "the other address was charged once";
    }
    const auto check = [&](std::vector<TokenBucket> buckets) {
        auto checked = wait(b->take_tokens(std::move(buckets), /*check_only=*/true));
        EXPECT_TRUE(checked) << checked.error();
        return checked ? *checked : TokensTaken{};
    };
    const TokenBucket fresh{"refused-join:192.0.2.1", 1, 0.001};
    // `fresh` has its token, but `everyone` is empty, so the check names index 1.
    EXPECT_EQ(check({fresh, everyone}).empty, 1u) << "checks each bucket";
    EXPECT_TRUE(check({fresh}).taken);
    EXPECT_TRUE(take(*a, {fresh})) << "checking took nothing";
    EXPECT_FALSE(check({fresh}).taken);

    // A token back every 250 ms; once full again, its entry goes.
    const TokenBucket quick{"quick", 2, 4};
    for (bool expected : {true, true, false}) {
        EXPECT_EQ(take(*a, {quick}), expected);
    }
    // After 300 ms one token is back, and `b` takes it, leaving the bucket empty.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(take(*b, {quick}));
    // 600 ms more refill 2.4 tokens, above the capacity of 2, so the bucket is full again and its
    // key `bucket:quick` has expired.
    std::this_thread::sleep_for(600ms);
    const auto exists = redis_->cli({"EXISTS", "bucket:quick"});
    ASSERT_TRUE(exists) << exists.error();
    EXPECT_EQ(*exists, "0");

    // A capacity of 0 is rejected with an error rather than a refusal.
    auto refused = wait(a->take_tokens({{"broken", 0, 1}}));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("capacity of at least 1"), std::string::npos);
}

TEST_F(DirectoryTest, SlotCapsHoldAcrossNodesAndADeadNodesSharesRunOut) {
    ASSERT_TRUE(redis_);
    DirectoryConfig short_lease = config("a");
    // `a`'s shares live 800 ms unless renewed; `b` keeps the 10 s lease.
    short_lease.node_ttl = 800ms;
    auto a = node(short_lease);
    auto b = node("b");
    const std::string counter = "connections:203.0.113.7";
    auto acquire = [&](Directory& directory) {
        auto acquired = wait(directory.acquire_slot(counter, 3));
        EXPECT_TRUE(acquired) << acquired.error();
        return acquired && *acquired;
    };
    // Trace against the cap of 3: `a` takes 2 and `b` 1, so `b`'s second try is refused. `a`
    // releases one (1 + 1), `b` takes it (1 + 2), and `a` is refused.
    EXPECT_TRUE(acquire(*a));
    EXPECT_TRUE(acquire(*a));
    EXPECT_TRUE(acquire(*b));
    EXPECT_FALSE(acquire(*b)) << "3 across two nodes";
    ASSERT_TRUE(wait(a->release_slot(counter)));
    EXPECT_TRUE(acquire(*b));
    EXPECT_FALSE(acquire(*a));

    // `a` stops renewing, as a node that died: its one share runs out with its lease.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(acquire(*b));
    EXPECT_FALSE(acquire(*b));

    // Renewing states a node's count outright: after Redis lost everything, or to correct it.
    ASSERT_TRUE(redis_->restart());
    std::optional<Status> renewed;
    for (int i = 0; i < 50 && !(renewed && *renewed); ++i) {
        // States `b`'s share of the counter as 2, and a count of 0 for a second counter, which
        // removes it.
        renewed = wait(b->renew_slots({{counter, 2}, {"sessions:203.0.113.7", 0}}));
        if (!*renewed) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(*renewed) << renewed->error();
    // The live total is `b`'s 2, so `a` gets the third slot and no fourth.
    EXPECT_TRUE(acquire(*a));
    EXPECT_FALSE(acquire(*a));
    // A count of 0 removes `b`'s share, leaving `a`'s 1 of 3.
    ASSERT_TRUE(wait(b->renew_slots({{counter, 0}})));
    EXPECT_TRUE(acquire(*a));
}

TEST_F(DirectoryTest, PasswordIsSentAndNeverShown) {
    const std::string password = "s3cret-redis-password";
    auto guarded = start_redis(password);
    ASSERT_TRUE(guarded);
    DirectoryConfig settings = config("a");
    // The host still comes from the fixture's server; only the port points at the guarded one.
    settings.redis_port = guarded->port();

    struct Case {
        const char* what;
        std::string password;
        const char* error;  // nullptr: works
    };
    // The "refused the password" text comes from `RedisClient::connect`'s rewrite of a refused
    // AUTH. With no password no AUTH is sent, so Redis's own NOAUTH error reaches the caller
    // through the refused command.
    const Case cases[] = {
        {"right password", password, nullptr},
        {"wrong password", "not-it", "refused the password"},
        {"no password", "", "NOAUTH"},
    };
    for (const Case& t : cases) {
        settings.redis_password = t.password;
        auto a = node(settings);
        // No entry exists for this code, so with the right password the lookup succeeds with no
        // entry.
        auto result = wait(a->lookup(code_of("ZZZZZZ")));
        if (t.error == nullptr) {
            EXPECT_TRUE(result) << t.what << ": " << result.error();
            continue;
        }
        ASSERT_FALSE(result) << t.what;
        EXPECT_NE(result.error().find(t.error), std::string::npos) << result.error();
        // Without a password in the config, the server's own password must still not appear.
        EXPECT_EQ(result.error().find(t.password.empty() ? password : t.password),
                  std::string::npos)
            << result.error();
    }
}

TEST_F(DirectoryTest, ConfigurationErrorsAreClear) {
    ASSERT_TRUE(redis_);
    struct Case {
        const char* what;
        std::function<void(DirectoryConfig&)> change;
        const char* error;
    };
    // The node id must be 1 to 64 characters from the allowed set, and the secret at least 16
    // bytes. "short" is 5 bytes and a run of 65 is one too many; each is rejected by `create`
    // before any connection.
    const Case cases[] = {
        {"empty node id", [](DirectoryConfig& c) { c.node_id = ""; }, "invalid node id"},
        {"node id with a colon", [](DirectoryConfig& c) { c.node_id = "a:b"; }, "invalid node id"},
        {"node id too long", [](DirectoryConfig& c) { c.node_id = std::string(65, 'n'); },
         "invalid node id"},
        {"short secret", [](DirectoryConfig& c) { c.cluster_secret = "short"; },
         "at least 16 bytes"},
    };
    for (const Case& t : cases) {
        DirectoryConfig settings = config("a");
        t.change(settings);
        auto directory = Directory::create(settings);
        ASSERT_FALSE(directory) << t.what;
        EXPECT_NE(directory.error().find(t.error), std::string::npos) << directory.error();
    }
}

TEST(SecretFileTest, ReadsTheSecretAloneAndNeverShowsIt) {
    // The process id in the folder name keeps test processes that run at once from sharing files.
    const auto folder = std::filesystem::temp_directory_path() /
                        ("lumivane-secret-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    struct Case {
        const char* what;
        std::optional<std::string> contents;  // none: no file
        std::optional<std::string> secret;    // none: an error
    };
    // Trailing line breaks and blanks are stripped while leading ones stay. A NUL byte survives
    // (the length-3 constructor keeps it). A file of only a line break leaves nothing and fails,
    // as does one over 4096 bytes.
    const Case cases[] = {
        {"with a line break", "hunter2-cluster\n", "hunter2-cluster"},
        {"with CRLF and blanks", "  inner space kept \r\n", "  inner space kept"},
        {"binary", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"missing", std::nullopt, std::nullopt},
        {"only a line break", "\n", std::nullopt},
        {"too large", std::string(4097, 'x'), std::nullopt},
        {"readable by every user", "a fine secret", std::nullopt},
    };
    int number = 0;
    for (const Case& t : cases) {
        const auto path = folder / std::to_string(number++);
        if (t.contents) {
            std::ofstream(path, std::ios::binary) << *t.contents;
            const bool exposed = std::string_view(t.what) == "readable by every user";
            // Every other file is made readable by its owner alone, so only the "exposed" case
            // trips the permission check.
            std::filesystem::permissions(path, exposed ? std::filesystem::perms::all
                                                       : std::filesystem::perms::owner_read);
        }
        auto secret = read_secret_file(path, "cluster secret");
        if (t.secret) {
            ASSERT_TRUE(secret) << t.what << ": " << secret.error();
            EXPECT_EQ(*secret, *t.secret) << t.what;
            continue;
        }
        ASSERT_FALSE(secret) << t.what;
        // The error names the label given and the file's path.
        EXPECT_NE(secret.error().find("cluster secret file " + path.string()), std::string::npos)
            << secret.error();
        // Only the too-large case holds "xxxx"; its contents must not show up in the error.
        if (t.contents && t.contents->size() > 1) {
            EXPECT_EQ(secret.error().find("xxxx"), std::string::npos);
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lumivane::relay::cluster
