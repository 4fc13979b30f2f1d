// What an ordinary client can try against the relay to make it hold memory, guess Join Codes or
// take every slot: each as a coroutine speaking the real protocol to a real relay. The abuse
// tests check that each is cut off or throttled while a normal Session goes on; the abuse
// benchmark prints what each costs the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/link/link.h"
#include "protocol/join_code.h"

namespace lumivane::test {

struct AttackTarget {
    ServerSetting setting;
    JoinCode live_code;               // a normal Session's code, for attacks that join it
    unsigned short admin_port = 0;    // the relay's admin port, on 127.0.0.1
};

// A second address of this machine that reaches the relay on 127.0.0.1 (all of 127.0.0.0/8 is
// loopback on Linux): attackers that must not share the legitimate clients' address use it.
inline constexpr const char* OTHER_LOOPBACK_ADDRESS = "127.0.0.2";

// How an attack ended, as the attacker saw it.
struct AttackOutcome {
    bool cut_off = false;  // the relay closed the attacker's connection
    bool stopped = false;  // it did what the attack says it should (see `Attack::expected`)
    std::string detail;    // for the log and the benchmark's table
};

struct Attack {
    std::string_view name;
    std::string_view expected;  // what the relay does about it
    bool cut_off;               // whether that means closing the attacker's connection
    std::function<asio::awaitable<AttackOutcome>(AttackTarget, std::chrono::milliseconds)> run;
};

const std::vector<Attack>& relay_attacks();

// One attack against a fresh relay process (with `relay_args` after the usual ones) while a
// normal Host streams to a normal Viewer through the same relay.
struct AttackRun {
    AttackOutcome outcome;
    std::int64_t relay_rss_before = 0;  // bytes, with the normal Session running
    std::int64_t relay_rss_peak = 0;
    std::uint64_t items_sent = 0;      // by the normal Host
    std::uint64_t items_received = 0;  // by the normal Viewer
    bool relay_alive = false;
};
Result<AttackRun> run_attack(const std::string& relay_path, const Attack& attack,
                             std::chrono::milliseconds duration,
                             const std::vector<std::string>& relay_args);

}  // namespace lumivane::test
