#include "client/app/settings_file.h"

#include <errno.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/os_file.h"
#include "client/app/build_info.h"
#include "protocol/text.h"

namespace lumivane {
namespace {

std::string file_message(std::string_view text) {
    return std::string(SETTINGS_FILE_NAME) + ": " + std::string(text);
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { ::close(fd_); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

BuiltInServer built_in_server() {
    return {DEFAULT_SERVER_HOST, PINNED_FINGERPRINT};
}

Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path) {
    const int fd = open_for_reading(path);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::optional<std::string>();
        }
        return fail(file_message(os_error_text(errno)));
    }
    const FileDescriptor file(fd);
    std::string text;
    char buffer[16 * 1024];
    while (true) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(file_message(os_error_text(errno)));
        }
        if (n == 0) {
            break;
        }
        if (text.size() + static_cast<size_t>(n) > SETTINGS_FILE_MAX_BYTES) {
            return fail(file_message("the file is larger than 1 MiB"));
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!is_valid_utf8(text)) {
        return fail(file_message("stream did not contain valid UTF-8"));
    }
    return std::optional<std::string>(std::move(text));
}

Result<Settings> parse_settings(std::string_view text) {
    Settings settings;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

        line = trim_white_space(line);  // also takes the CR of a CR LF ending
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos ||
            trim_white_space(line.substr(0, equals)) != "server") {
            return fail(file_message(
                quoted(line) + " is not a setting this app knows, such as server = 203.0.113.7."));
        }
        settings.server = std::string(trim_white_space(line.substr(equals + 1)));
    }
    return settings;
}

Result<ServerSetting> choose_server(const Settings& settings, const BuiltInServer& built_in) {
    if (settings.server) {
        auto setting = parse_server_setting(*settings.server, built_in.fingerprint);
        if (!setting) {
            return fail(file_message(setting.error()));
        }
        return setting;
    }
    auto setting = parse_server_setting(built_in.host, built_in.fingerprint);
    if (!setting) {
        return fail("This build's server is not valid: " + setting.error());
    }
    return setting;
}

Result<ServerSetting> load_server_setting(const std::filesystem::path& folder,
                                          const BuiltInServer& built_in) {
    auto text = read_settings_file(folder / SETTINGS_FILE_NAME);
    if (!text) {
        return fail(std::move(text).error());
    }
    Settings settings;
    if (*text) {
        auto parsed = parse_settings(**text);
        if (!parsed) {
            return fail(std::move(parsed).error());
        }
        settings = std::move(*parsed);
    }
    return choose_server(settings, built_in);
}

std::filesystem::path folder_of(const std::filesystem::path& executable) {
    std::filesystem::path folder = executable.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

std::string version_text(const ServerSetting& setting) {
    return "Server: " + setting.address + ", certificate " +
           to_hex(setting.fingerprint).substr(0, 8) +
           "\u2026\nCommit: " + std::string(COMMIT_HASH) + ", version v" + std::string(APP_VERSION);
}

void start_app(const std::function<Status(const ServerSetting&)>& run,
               const std::function<void(const std::string&)>& show_error) {
    auto folder = executable_folder();
    if (!folder) {
        show_error(folder.error());
        return;
    }
    auto setting = load_server_setting(*folder);
    if (!setting) {
        show_error(setting.error());
        return;
    }
    if (const Status ran = run(*setting); !ran) {
        show_error(ran.error());
    }
}

}  // namespace lumivane
