#include "client/cli/basic_commands.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "client/app/build_info.h"
#include "client/app/settings_file.h"
#include "connection/link/link.h"
#include "protocol/join_code.h"

namespace lumivane {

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

namespace {

constexpr const char* USAGE =
    "usage: lumivane-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  version      print the server this build uses (lumivane.ini beside the executable, or the\n"
    "               built-in one) and the version text of the start screen\n"
    "  code TEXT    parse a Join Code as a Viewer would type it and print its display form\n"
    "  probe [--server ADDR] [--fingerprint HEX]\n"
    "               connect to the relay and greet it: prints Welcome, or why it failed\n";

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

void print_usage(const char* more_commands) {
    std::fputs(USAGE, stderr);
    std::fputs(more_commands, stderr);
}

std::optional<int> run_basic_command(const std::vector<std::string_view>& args) {
    if (args.size() == 1 && args[0] == "version") {
        return command_version();
    }
    if (args.size() == 2 && args[0] == "code") {
        return command_code(args[1]);
    }
    if (!args.empty() && args[0] == "probe") {
        return command_probe({args.begin() + 1, args.end()});
    }
    return std::nullopt;
}

}  // namespace lumivane
