#include "client/cli/platform_commands.h"

#include "client/cli/win32/selftest.h"

namespace lumivane {

const char* const PLATFORM_USAGE = SELFTEST_USAGE;

std::optional<int> run_platform_command(const std::vector<std::string_view>& args) {
    return run_selftest_command(args);
}

}  // namespace lumivane
