// What each attack of the abuse suite costs the relay, run longer than the tests do: the relay's
// peak resident memory against its memory with only the normal Session, and the normal Viewer's
// losses meanwhile.
//   relay_abuse [--seconds S] [--media-budget-mb N]
#include <cstdio>
#include <string>

#include "bench/synthetic_session.h"
#include "tests/support/relay_attacks.h"

int main(int argc, char** argv) {
    using namespace lumivane;
    auto options = bench::named_options(argc, argv);
    const double seconds = options.count("--seconds") ? std::stod(options["--seconds"]) : 10;
    const std::string budget =
        options.count("--media-budget-mb") ? options["--media-budget-mb"] : "1024";
    std::printf(
        "relay: media budget %s MiB; each attack %.0f s beside a normal Session "
        "(30 items/s, 8 kB frames, 60 kB keyframes, 50 datagrams/s)\n\n",
        budget.c_str(), seconds);
    std::printf("| attack | what the relay did | relay RSS before | peak | normal Viewer lost |\n");
    std::printf("|---|---|---|---|---|\n");
    int failures = 0;
    for (const auto& attack : test::relay_attacks()) {
        auto run =
            test::run_attack(LUMIVANE_RELAY_PATH, attack,
                             std::chrono::milliseconds(static_cast<long long>(seconds * 1000)),
                             {"--media-budget-mb", budget});
        if (!run) {
            std::printf("| %s | failed to run: %s | | | |\n", std::string(attack.name).c_str(),
                        run.error().c_str());
            ++failures;
            continue;
        }
        std::printf("| %s | %s | %.1f MiB | %.1f MiB | %llu of %llu items |\n",
                    std::string(attack.name).c_str(), run->outcome.detail.c_str(),
                    static_cast<double>(run->relay_rss_before) / (1 << 20),
                    static_cast<double>(run->relay_rss_peak) / (1 << 20),
                    static_cast<unsigned long long>(run->items_sent -
                                                    std::min(run->items_sent, run->items_received)),
                    static_cast<unsigned long long>(run->items_sent));
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
