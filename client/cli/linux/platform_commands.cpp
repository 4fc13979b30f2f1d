#include "client/cli/platform_commands.h"

namespace lumivane {

const char* const PLATFORM_USAGE = "";

std::optional<int> run_platform_command(const std::vector<std::string_view>&) {
    return std::nullopt;
}

}  // namespace lumivane
