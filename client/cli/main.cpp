// lumivane-cli: the companion tool for scripting, benchmarks and headless tests. The desktop app
// itself takes no arguments; everything a script needs goes through here.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/build_info.h"
#include "client/app/settings_file.h"
#include "client/cli/host_command.h"
#include "client/cli/watch_command.h"
#include "connection/link/link.h"
#include "protocol/join_code.h"

namespace lumivane {
namespace {

constexpr const char* USAGE =
    "usage: lumivane-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  version      print the server this build uses (lumivane.ini beside the executable, or the\n"
    "               built-in one) and the version text of the start screen\n"
    "  code TEXT    parse a Join Code as a Viewer would type it and print its display form\n"
    "  probe [--server ADDR] [--fingerprint HEX]\n"
    "               connect to the relay and greet it: prints Welcome, or why it failed\n"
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

// --server and --fingerprint override the app's choice (lumivane.ini beside the executable, or the
// built-in server); the fingerprint is always the build's unless given here.
Result<ServerSetting> server_from_options(const std::vector<std::string_view>& args) {
    std::optional<std::string_view> server, fingerprint;
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || (args[i] != "--server" && args[i] != "--fingerprint")) {
            return fail("unexpected argument \"" + std::string(args[i]) + "\"");
        }
        (args[i] == "--server" ? server : fingerprint) = args[i + 1];
    }
    const BuiltInServer built_in = built_in_server();
    if (server) {
        return parse_server_setting(*server, fingerprint.value_or(built_in.fingerprint));
    }
    auto folder = executable_folder();
    if (!folder) {
        return fail(folder.error());
    }
    return load_server_setting(
        *folder, BuiltInServer{built_in.host, fingerprint.value_or(built_in.fingerprint)});
}

// Runs one coroutine to completion on a fresh runtime; whatever it left behind (a connection still
// closing, an abandoned probe) is dropped with the runtime.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        if (error) {
            std::rethrow_exception(error);
        }
        result.emplace(std::move(value));
        io.stop();
    });
    io.run();
    return std::move(*result);
}

int command_probe(const std::vector<std::string_view>& args) {
    auto setting = server_from_options(args);
    if (!setting) {
        std::fprintf(stderr, "%s\n", setting.error().c_str());
        return 2;
    }
    const int code = run([](ServerSetting setting) -> asio::awaitable<int> {
        auto op = connect(setting, LinkOptions{std::string(APP_VERSION), {}});
        auto link = co_await std::move(op);
        if (!link) {
            std::printf("%s\n", link.error().text().c_str());
            co_return 1;
        }
        std::printf("Welcome\n");
        link->connection.close(0);
        co_return 0;
    }(*setting));
    return code;
}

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
    if (!args.empty() && args[0] == "probe") {
        return lumivane::command_probe({args.begin() + 1, args.end()});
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
    std::fputs(lumivane::USAGE, stderr);
    return 2;
}
