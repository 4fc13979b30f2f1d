// lumivane-cli: the companion tool for scripting, benchmarks and headless tests. The desktop app
// itself takes no arguments; everything a script needs goes through here.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/settings_file.h"
#include "protocol/join_code.h"

namespace lumivane {
namespace {

constexpr const char* USAGE =
    "usage: lumivane-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  version      print the server this build uses (lumivane.ini beside the executable, or the\n"
    "               built-in one) and the version text of the start screen\n"
    "  code TEXT    parse a Join Code as a Viewer would type it and print its display form\n";

int command_version() {
    auto folder = executable_folder();
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().c_str());
        return 1;
    }
    auto setting = load_server_setting(*folder);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 1;
    }
    std::printf("%s\n", version_text(*setting).c_str());
    return 0;
}

int command_code(std::string_view typed) {
    const auto code = parse_join_code(typed);
    if (!code) {
        std::printf("There's no Session with that code. Check it with the Host.\n");
        return 1;
    }
    std::printf("%s\n", display(*code).c_str());
    return 0;
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "version") {
        return lumivane::command_version();
    }
    if (args.size() == 2 && args[0] == "code") {
        return lumivane::command_code(args[1]);
    }
    std::fputs(lumivane::USAGE, stderr);
    return 2;
}
