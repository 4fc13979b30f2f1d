// lumivane-cli: the companion tool for scripting, benchmarks and headless tests. The desktop app
// itself takes no arguments; everything a script needs goes through here.
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"
#include "client/cli/host_command.h"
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
    if (!args.empty() && args[0] == "host") {
        return lumivane::host_headless({args.begin() + 1, args.end()},
                                       lumivane::server_from_options);
    }
    lumivane::print_usage((std::string(lumivane::WATCH_USAGE) + lumivane::SOURCES_USAGE +
                           lumivane::HOST_USAGE)
                              .c_str());
    return 2;
}
