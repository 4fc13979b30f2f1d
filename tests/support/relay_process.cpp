/*
 * Starts the relay program as a child process for tests and waits until it reports that it is
 * listening. A certificate is made with the relay's generate-cert subcommand when needed, and its
 * fingerprint is saved in the folder. The command line is then built and the relay's error log is
 * polled for its listening address, and for its admin port when --admin is given.
 * start_relay_process makes a new certificate on every try and retries when the address is taken;
 * start_relay_node reuses the saved fingerprint, so several nodes share one certificate.
 */
#include "tests/support/relay_process.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

namespace lumivane::test {

using namespace std::chrono_literals;

namespace {

// Old certs are removed so generate-cert writes into an empty folder. Its first printed line is
// the fingerprint, which is saved so later starts can skip generation.
Result<std::string> make_certificate(const std::string& relay_path,
                                     const std::filesystem::path& folder) {
    std::filesystem::remove_all(folder / "certs");
    auto cert = ChildProcess::start({relay_path, "generate-cert", "--out", folder / "certs"});
    if (!cert) {
        return fail(cert.error());
    }
    const std::string fingerprint = (*cert)->read_line(10s).value_or("");
    // An empty first line counts as failure even when the exit status is zero, because clients
    // need the pin to connect.
    if ((*cert)->wait(10s) != 0 || fingerprint.empty()) {
        return fail("generate-cert failed: " + (*cert)->transcript());
    }
    std::ofstream(folder / "certs/fingerprint") << fingerprint;
    return fingerprint;
}

Result<RelayProcess> start_once(const std::string& relay_path, const std::filesystem::path& folder,
                                const std::string& listen, bool new_certificate,
                                const std::vector<std::string>& extra_args,
                                std::vector<std::string> environment,
                                const std::vector<std::string>& launcher = {}) {
    RelayProcess relay;
    if (new_certificate) {
        auto fingerprint = make_certificate(relay_path, folder);
        if (!fingerprint) {
            return fail(fingerprint.error());
        }
        relay.fingerprint = *fingerprint;
    } else {
        // Reads the fingerprint saved by an earlier make_certificate. If that file is missing, the
        // fingerprint stays empty.
        std::ifstream(folder / "certs/fingerprint") >> relay.fingerprint;
    }
    std::vector<std::string> argv{relay_path,
                                  "--listen",
                                  listen,
                                  "--cert",
                                  folder / "certs/cert.pem",
                                  "--key",
                                  folder / "certs/key.pem"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    // The launcher is put in front after the relay's own arguments are added. For example,
    // launcher {"ssh","lab"} gives "ssh lab RELAY --listen ...".
    argv.insert(argv.begin(), launcher.begin(), launcher.end());
    // The admin port is awaited only when "--admin" is a whole argument of its own.
    const bool with_admin =
        std::find(extra_args.begin(), extra_args.end(), "--admin") != extra_args.end();
    auto process = ChildProcess::start(std::move(argv), std::move(environment));
    if (!process) {
        return fail(process.error());
    }
    relay.process = std::move(*process);
    // The relay names the ports it got in its log once it listens, in either log format.
    static const std::regex listening(
        R"re("?event"?[=:]"?listening"?[ ,]"?address"?[=:]"?([0-9.]+)"?[ ,]"?port"?[=:](\d+))re");
    static const std::regex admin(
        R"re("?event"?[=:]"?admin_listening"?[ ,]"?address"?[=:]"?[^ ",]*"?[ ,]"?port"?[=:](\d+))re");
    // Polls at most 100 times with 50ms sleeps, about five seconds, searching the whole log
    // gathered so far each time. Each pattern accepts both key=value and quoted key:value forms.
    for (int i = 0; i < 100 && (relay.server.empty() || (with_admin && !relay.admin_port)); ++i) {
        std::smatch m;
        const std::string log = relay.process->errors();
        if (std::regex_search(log, m, listening)) {
            relay.server = m[1].str() + ":" + m[2].str();
            // The port comes from the log and not from `listen`, because `listen` may ask for port
            // 0.
            relay.port = static_cast<unsigned short>(std::stoi(m[2].str()));
        }
        if (std::regex_search(log, m, admin)) {
            relay.admin_port = static_cast<unsigned short>(std::stoi(m[1].str()));
        }
        if (relay.server.empty() || (with_admin && !relay.admin_port)) {
            std::this_thread::sleep_for(50ms);
        }
    }
    if (relay.server.empty() || (with_admin && !relay.admin_port)) {
        return fail("the relay did not start: " + relay.process->transcript());
    }
    return relay;
}

}  // namespace

Result<RelayProcess> start_relay_process(const std::string& relay_path,
                                         const std::filesystem::path& folder,
                                         const std::vector<std::string>& extra_args,
                                         std::vector<std::string> environment) {
    // Port 0 picks a free UDP port; the greeting's TCP port of the same number may be taken by
    // another program of the machine, and then another try picks another port.
    for (int attempt = 1;; ++attempt) {
        auto relay = start_once(relay_path, folder, "127.0.0.1:0", true, extra_args, environment);
        // Returns on success, after the fifth attempt, or on any error whose text lacks "Address
        // already in use".
        if (relay || attempt == 5 ||
            relay.error().find("Address already in use") == std::string::npos) {
            return relay;
        }
    }
}

Result<RelayProcess> start_relay_node(const std::string& relay_path,
                                      const std::filesystem::path& folder,
                                      const std::string& listen,
                                      const std::vector<std::string>& extra_args,
                                      const std::vector<std::string>& launcher) {
    // Makes a certificate only when none is saved, so every later node in this folder shares the
    // first one's certificate.
    if (!std::filesystem::exists(folder / "certs/fingerprint")) {
        if (auto made = make_certificate(relay_path, folder); !made) {
            return fail(made.error());
        }
    }
    // No extra environment variables are passed to a node.
    return start_once(relay_path, folder, listen, false, extra_args, {}, launcher);
}

}  // namespace lumivane::test
