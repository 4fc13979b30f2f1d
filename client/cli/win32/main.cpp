// lumivane-cli on Windows: the commands that need no media. Watching and hosting wait for the
// Windows media layer.
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (const auto exit_code = lumivane::run_basic_command(args)) {
        return *exit_code;
    }
    lumivane::print_usage("");
    return 2;
}
