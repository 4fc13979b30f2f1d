#include "client/app/settings_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "base/test_support/environment.h"
#include "client/app/build_info.h"

namespace lumivane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFingerprintHex =
    "4f1c9a7e2b6d3085e7a1c4f29b0d6e3a8c5f7b1e9d2a4c6f8b0e3d5a7c9e1f24";
constexpr BuiltInServer kBuiltIn{"relay.exampl", kFingerprintHex};

std::string rejected_line(std::string_view shown) {
    return "lumivane.ini: " + std::string(shown) +
           " is not a setting this app knows, such as server = 203.0.113.7.";
}

std::string bad_address(std::string_view shown) {
    return "lumivane.ini: not an IP address or a domain name, with or without a port: " +
           std::string(shown);
}

// A fresh folder per test, standing in for the executable's folder.
class SettingsFolder : public testing::Test {
  protected:
    void SetUp() override { folder_ = test::make_temporary_folder("lumivane-settings-"); }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(file(), fs::perms::owner_all, ignored);
        fs::remove_all(folder_, ignored);
    }
    fs::path file() const { return folder_ / "lumivane.ini"; }
    void write(std::string_view bytes) const {
        std::ofstream(file(), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    // The address chosen, or the error text: one string to compare in tables.
    std::string load(const BuiltInServer& built_in = kBuiltIn) const {
        const auto setting = load_server_setting(folder_, built_in);
        return setting ? setting->address : setting.error();
    }

    fs::path folder_;
};

TEST_F(SettingsFolder, NoFileUsesBuiltInServer) {
    const auto setting = load_server_setting(folder_, kBuiltIn);
    ASSERT_TRUE(setting) << setting.error();
    EXPECT_EQ(setting->address, "relay.exampl:443");
    EXPECT_EQ(to_hex(setting->fingerprint), kFingerprintHex);
}

TEST_F(SettingsFolder, FileContents) {
    const struct {
        std::string bytes;
        std::string result;  // address or error text
    } cases[] = {
        {"", "relay.exampl:443"},
        {"\n   \n\t\n# server = 1.2.3.4\n  # comment\r\n", "relay.exampl:443"},
        {"server=203.0.113.7", "203.0.113.7:443"},
        {" \t server \t=\t 203.0.113.7 \t\n", "203.0.113.7:443"},
        {"\u3000server\u00a0=\u2003203.0.113.7\u2028", "203.0.113.7:443"},  // Unicode white space
        {"# comment\r\nserver = 203.0.113.7:9000\r\n", "203.0.113.7:9000"},
        {"server = 203.0.113.7\nserver = [::1]:8443\n", "[::1]:8443"},  // the last one wins
        // the fingerprint stays the built-in one; only the address comes from the file
        {"server = Relay.Example.COM.", "Relay.Example.COM.:443"},
        // rejected lines, quoted after trimming
        {"Server = 203.0.113.7", rejected_line("\"Server = 203.0.113.7\"")},
        {"port = 5000\nserver = 203.0.113.7", rejected_line("\"port = 5000\"")},
        {"server = 203.0.113.7\n[relay]\n", rejected_line("\"[relay]\"")},
        {"  just words\t\r\n", rejected_line("\"just words\"")},
        {" = 203.0.113.7", rejected_line("\"= 203.0.113.7\"")},
        {"a \"q\" = \\", rejected_line("\"a \\\"q\\\" = \\\\\"")},
        // a byte-order mark is not white space, so even a comment after it is rejected
        {"\xEF\xBB\xBF# comment\nserver = 203.0.113.7", rejected_line("\"\\u{feff}# comment\"")},
        {"\xEF\xBB\xBF\r\n", rejected_line("\"\\u{feff}\"")},
        // values go to the address parser whole: empty, with a '#' or a second '='
        {"server =", bad_address("\"\"")},
        {"server = 203.0.113.7\nserver=  \r\n", bad_address("\"\"")},
        {"server = 203.0.113.7 # office", bad_address("\"203.0.113.7 # office\"")},
        {"server = a=b", bad_address("\"a=b\"")},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        EXPECT_EQ(load(), c.result) << quoted(c.bytes);
    }
}

TEST_F(SettingsFolder, FileThatIsNotUtf8) {
    for (const std::string_view bytes : {
             std::string_view("\xFF\xFEs\0e\0r\0v\0e\0r\0", 14),  // UTF-16 with its mark
             std::string_view("server = caf\xE9.example"),        // Latin-1
         }) {
        write(bytes);
        EXPECT_EQ(load(), "lumivane.ini: stream did not contain valid UTF-8");
    }
}

TEST_F(SettingsFolder, FileThatCannotBeRead) {
    fs::create_directory(file());
    EXPECT_EQ(load(), "lumivane.ini: Is a directory (os error 21)");
}

TEST_F(SettingsFolder, FileWithoutReadPermission) {
    if (test::reads_files_without_permission()) {
        GTEST_SKIP() << "this process reads the file whatever its permissions (root, or Windows)";
    }
    write("server = 203.0.113.7");
    fs::permissions(file(), fs::perms::none);
    EXPECT_EQ(load(), "lumivane.ini: Permission denied (os error 13)");
}

TEST_F(SettingsFolder, FileSizeIsBounded) {
    std::string bytes = "server = 203.0.113.7\n#";
    bytes.resize(SETTINGS_FILE_MAX_BYTES, ' ');
    write(bytes);
    EXPECT_EQ(load(), "203.0.113.7:443");
    write(bytes + ' ');
    EXPECT_EQ(load(), "lumivane.ini: the file is larger than 1 MiB");
}

TEST_F(SettingsFolder, BuiltInServerErrors) {
    const BuiltInServer bad_host{"relay_example", kFingerprintHex};
    EXPECT_EQ(load(bad_host),
              "This build's server is not valid: not an IP address or a domain name, with or "
              "without a port: \"relay_example\"");
    // A server named by the file never looks at the built-in host.
    write("server = 203.0.113.7");
    EXPECT_EQ(load(bad_host), "203.0.113.7:443");
    // The fingerprint is always the built-in one, so its error reaches the file's server too.
    EXPECT_EQ(load({"relay.exampl", "abc"}),
              "lumivane.ini: not a SHA-256 fingerprint in hex: \"abc\"");
}

TEST(BuildConstants, MakeAValidServerAndVersion) {
    const auto setting = choose_server(Settings{}, built_in_server());
    ASSERT_TRUE(setting) << setting.error();
    EXPECT_EQ(setting->address, std::string(DEFAULT_SERVER_HOST) + ":443");
    EXPECT_EQ(APP_VERSION, "2026.10.26-5");
    EXPECT_TRUE(std::regex_match(std::string(COMMIT_HASH), std::regex("[0-9a-f]{7,}")))
        << COMMIT_HASH;
}

TEST(VersionText, ShowsServerCertificatePrefixCommitAndVersion) {
    ServerSetting setting;
    setting.address = "[2001:db8::1]:8443";
    setting.fingerprint = {0x4f, 0x1c, 0x9a, 0x7e, 0x2b, 0xff};
    EXPECT_EQ(version_text(setting),
              "Server: [2001:db8::1]:8443, certificate 4f1c9a7e\xE2\x80\xA6\n"
              "Commit: " +
                  std::string(COMMIT_HASH) + ", version v2026.10.26-5");
}

TEST(ExecutableFolder, FolderOfPath) {
    EXPECT_EQ(folder_of("/opt/lumivane/lumivane"), fs::path("/opt/lumivane"));
    EXPECT_EQ(folder_of("/lumivane"), fs::path("/"));
    EXPECT_EQ(folder_of("lumivane"), fs::path("."));
    const auto folder = executable_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(fs::exists(*folder / "app_core_test") || fs::exists(*folder / "app_core_test.exe"))
        << *folder;
}

}  // namespace
}  // namespace lumivane
