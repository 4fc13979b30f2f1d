// Start-up before any window: find the app's folder, read lumivane.ini there and decide which relay
// server to use. Every failure is the text the entry shows in its message box.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connection/pinning/server_setting.h"

namespace lumivane {

inline constexpr std::string_view SETTINGS_FILE_NAME = "lumivane.ini";

// A settings file holds one short line; anything bigger is refused rather than read into memory.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = 1 << 20;

// What the settings file says. The file knows a single key.
struct Settings {
    std::optional<std::string> server;  // the last `server` value; empty counts as given

    friend bool operator==(const Settings&, const Settings&) = default;
};

// The server fixed at build time; the fingerprint is always this one, whatever the file says.
struct BuiltInServer {
    std::string_view host;
    std::string_view fingerprint;
};

BuiltInServer built_in_server();

// The whole file as text, or nullopt when there is no such file. Other failures, a file that is not
// UTF-8 and a file over SETTINGS_FILE_MAX_BYTES give the "lumivane.ini: ..." message. The file is
// only read, never locked or written.
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path);

// Parses the file's text: blank lines and lines starting with '#' are skipped, every other line
// must be `server = value` (split at the first '='); the last `server` line wins.
Result<Settings> parse_settings(std::string_view text);

// The file's server with the built-in fingerprint when the file names one, else the built-in
// server.
Result<ServerSetting> choose_server(const Settings& settings, const BuiltInServer& built_in);

// Reads `folder`/lumivane.ini and chooses the server: the start-up after the folder is known.
Result<ServerSetting> load_server_setting(const std::filesystem::path& folder,
                                          const BuiltInServer& built_in = built_in_server());

// The folder that holds the running executable.
Result<std::filesystem::path> executable_folder();

// `executable` without its last component, or "." when it has no folder part.
std::filesystem::path folder_of(const std::filesystem::path& executable);

// The app's start: the server setting of the file beside the executable, then `run` with it. Every
// failure that stops the start, and any `run` returns, goes to `show_error`.
void start_app(const std::function<Status(const ServerSetting&)>& run,
               const std::function<void(const std::string&)>& show_error);

// The two lines at the bottom of the start screen: server, certificate prefix, commit and version.
std::string version_text(const ServerSetting& setting);

}  // namespace lumivane
