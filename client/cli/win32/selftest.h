// lumivane-cli selftest: tries this PC's Windows facilities one by one (the GPU, screen capture,
// the encoder, the decoder on the GPU, the video processor, process loopback, the microphone) and
// prints one row for each. A missing facility says "not available" with the system's message;
// nothing it finds missing stops the others.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivane {

extern const char* const SELFTEST_USAGE;

// What a check found: the facility works (with what it measured) or it is not available here
// (with why).
struct SelftestRow {
    bool available = false;
    std::string text;
};

struct SelftestState;

struct SelftestCheck {
    const char* facility;
    // Later checks may use what earlier ones made (the GPU device, the encoded pictures).
    std::function<SelftestRow(SelftestState&)> run;
};

// The checks in the order they run.
std::vector<SelftestCheck> selftest_checks();

// Runs `selftest`: prints the table and returns the exit code (0 once every check ran); none for
// any other command.
std::optional<int> run_selftest_command(const std::vector<std::string_view>& args);

}  // namespace lumivane
