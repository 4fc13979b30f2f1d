// lumivane-cli on Windows: the commands that need no media, watch and sources. Hosting waits for
// the Windows capture and encoding layer.
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"
#include "client/cli/sources_command.h"
#include "client/cli/watch_command.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (const auto exit_code = lumivane::run_basic_command(args)) {
        return *exit_code;
    }
    if (const auto exit_code = lumivane::run_watch_command(args)) {
        return *exit_code;
    }
    if (const auto exit_code = lumivane::run_sources_command(args)) {
        return *exit_code;
    }
    lumivane::print_usage((std::string(lumivane::WATCH_USAGE) + lumivane::SOURCES_USAGE).c_str());
    return 2;
}
