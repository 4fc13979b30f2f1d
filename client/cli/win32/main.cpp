// lumivane-cli on Windows: the commands that need no media, and watch. Hosting waits for the
// Windows capture and encoding layer.
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"
#include "client/cli/watch_command.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (const auto exit_code = lumivane::run_basic_command(args)) {
        return *exit_code;
    }
    if (const auto exit_code = lumivane::run_watch_command(args)) {
        return *exit_code;
    }
    lumivane::print_usage(lumivane::WATCH_USAGE);
    return 2;
}
