// The companion tool's commands that need no media: they run wherever the connection does.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

// Runs `args` (the arguments after the program's name) when they are `version`, `code TEXT` or
// `probe [...]`, and returns its exit code; none for any other command.
std::optional<int> run_basic_command(const std::vector<std::string_view>& args);

// Prints the usage text to stderr: these commands, then `more_commands` (lines of the same form).
void print_usage(const char* more_commands);

// --server and --fingerprint override the app's choice (lumivane.ini beside the executable, or the
// built-in server); the fingerprint is always the build's unless given here.
Result<ServerSetting> server_from_options(const std::vector<std::string_view>& args);

}  // namespace lumivane
