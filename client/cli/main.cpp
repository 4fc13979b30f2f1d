// lumivane-cli: the companion tool for scripting, benchmarks and headless tests. The desktop app
// itself takes no arguments; everything a script needs goes through here.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"
#include "client/cli/host_command.h"
#include "client/cli/sources_command.h"
#include "client/cli/watch_command.h"

namespace lumivane {
namespace {

// The commands that need the Linux media layer (capture and encoding); the others are shared.
constexpr const char* HOST_COMMANDS_USAGE =
    "  host --source INDEX|portal [--quality 720|1080|1440] [--fps 30|60|120]\n"
    "       [--software-encoder] [--audio none|app|system] [--mic] [--include-discord]\n"
    "       [--server ADDR] [--fingerprint HEX]\n"
    "               go live headless: prints the Join Code, then one line per notice; Ctrl-C\n"
    "               ends the Session. --audio app sends the shared window's application,\n"
    "               system everything but this program (and Discord unless included).\n"
    "               On Wayland, --source portal lets the desktop's own dialog choose\n";

}  // namespace
}  // namespace lumivane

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
                           lumivane::HOST_COMMANDS_USAGE)
                              .c_str());
    return 2;
}
