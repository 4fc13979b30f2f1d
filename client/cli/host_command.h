// lumivane-cli host: going live headless.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// `args` after "host": --source INDEX [--quality 720|1080|1440] [--fps 30|60|120]
// [--software-encoder] [--server ADDR] [--fingerprint HEX]. Prints the Join Code on its own line,
// then one line per notice; SIGINT or SIGTERM ends the Session politely (a second one gives up at
// once). Returns the exit code: 0 after a stop, 1 after a failure, 2 for bad arguments.
// `server_from` turns the --server and --fingerprint pairs into the setting, as for the other
// commands.
using ServerFromOptions =
    std::function<Result<ServerSetting>(const std::vector<std::string_view>&)>;
int host_headless(const std::vector<std::string_view>& args, const ServerFromOptions& server_from);

inline constexpr const char* HOST_USAGE =
    "  host --source INDEX|portal [--quality 720|1080|1440] [--fps 30|60|120]\n"
    "       [--software-encoder] [--audio none|app|system] [--mic] [--include-discord]\n"
    "       [--server ADDR] [--fingerprint HEX]\n"
    "               go live headless: prints the Join Code, then one line per notice; Ctrl-C\n"
    "               ends the Session. --audio app sends the shared window's application,\n"
    "               system everything but this program (and Discord unless included).\n"
    "               On Wayland, --source portal lets the desktop's own dialog choose\n";

}  // namespace lumivane
