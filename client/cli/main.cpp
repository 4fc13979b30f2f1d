// lumivane-cli: the companion tool for scripting, benchmarks and headless tests. The desktop app
// itself takes no arguments; everything a script needs goes through here.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/basic_commands.h"
#include "client/cli/host_command.h"
#include "client/cli/watch_command.h"

namespace lumivane {
namespace {

constexpr const char* MEDIA_COMMANDS_USAGE =
    "  watch CODE [--server ADDR] [--fingerprint HEX] [--frames DIR] [--mute]\n"
    "               join a Session headless, decode every frame and play the sound: one line\n"
    "               per event and one a second with what arrived and was decoded; with\n"
    "               --frames, every picture into DIR as PNG; --mute plays silence; Ctrl-C\n"
    "               leaves\n"
    "  sources      list the monitors and windows that can be shared, with their indexes\n"
    "  host --source INDEX|portal [--quality 720|1080|1440] [--fps 30|60|120]\n"
    "       [--software-encoder] [--audio none|app|system] [--mic] [--include-discord]\n"
    "       [--server ADDR] [--fingerprint HEX]\n"
    "               go live headless: prints the Join Code, then one line per notice; Ctrl-C\n"
    "               ends the Session. --audio app sends the shared window's application,\n"
    "               system everything but this program (and Discord unless included).\n"
    "               On Wayland, --source portal lets the desktop's own dialog choose\n";

int command_watch(std::string_view code, std::vector<std::string_view> args) {
    bool mute = false;
    if (auto it = std::find(args.begin(), args.end(), "--mute"); it != args.end()) {
        mute = true;
        args.erase(it);
    }
    std::optional<std::string> frames_folder;
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
        if (args[i] == "--frames") {
            frames_folder = std::string(args[i + 1]);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            break;
        }
    }
    auto setting = server_from_options(args);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 2;
    }
    return watch_headless(code, *setting, std::move(frames_folder), mute);
}

}  // namespace
}  // namespace lumivane

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (const auto exit_code = lumivane::run_basic_command(args)) {
        return *exit_code;
    }
    if (args.size() >= 2 && args[0] == "watch") {
        return lumivane::command_watch(args[1], {args.begin() + 2, args.end()});
    }
    if (args.size() == 1 && args[0] == "sources") {
        return lumivane::list_sources();
    }
    if (!args.empty() && args[0] == "host") {
        return lumivane::host_headless({args.begin() + 1, args.end()},
                                       lumivane::server_from_options);
    }
    lumivane::print_usage(lumivane::MEDIA_COMMANDS_USAGE);
    return 2;
}
