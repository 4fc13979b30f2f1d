// The companion tool's commands that only one platform has (Windows: selftest).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lumivane {

// Their usage lines; empty where there are none.
extern const char* const PLATFORM_USAGE;

// Runs such a command and returns its exit code; none for any other command.
std::optional<int> run_platform_command(const std::vector<std::string_view>& args);

}  // namespace lumivane
