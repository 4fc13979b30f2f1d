// The fixture of the companion tool's end-to-end tests: a desktop (`Desktop`, a fixture that says
// which environment puts a program on it), a relay process with a fresh certificate, a scratch
// folder, and `lumivane-cli` run against them. CliTest is the one on the shared Xvfb with a
// desktop of the test's own. The test target defines LUMIVANE_CLI_PATH and LUMIVANE_RELAY_PATH.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/capture/linux/test_support/x11_test.h"
#include "tests/support/child_process.h"
#include "tests/support/relay_process.h"

namespace lumivane::test {

template <class Desktop>
class CliTestOn : public Desktop {
  protected:
    void SetUp() override {
        Desktop::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) {
            return;
        }
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        work_ = std::filesystem::temp_directory_path() /
                (std::string(info->test_suite_name()) + "." + std::to_string(getpid()));
        std::filesystem::remove_all(work_);
        std::filesystem::create_directories(work_);
        auto relay = start_relay();
        ASSERT_TRUE(relay) << relay.error();
        relay_ = std::move(*relay);
    }

    void TearDown() override {
        if (!work_.empty()) {
            std::filesystem::remove_all(work_);
        }
    }

    // The relay on loopback; a fixture that needs it elsewhere starts it there.
    virtual Result<RelayProcess> start_relay() {
        return start_relay_process(LUMIVANE_RELAY_PATH, work_);
    }

    // The companion tool with the relay's address and pin, on the test's desktop (the sound
    // server, when a test has one, is inherited through PULSE_SERVER).
    std::unique_ptr<ChildProcess> cli(std::vector<std::string> args,
                                      std::vector<std::string> environment = {}) {
        return run_cli({LUMIVANE_CLI_PATH}, std::move(args), std::move(environment));
    }

    // The same with another build of the tool: `command` is how to start it (an emulator and
    // the program, say).
    std::unique_ptr<ChildProcess> run_cli(std::vector<std::string> command,
                                          std::vector<std::string> args,
                                          std::vector<std::string> environment = {}) {
        std::vector<std::string> argv = std::move(command);
        argv.insert(argv.end(), args.begin(), args.end());
        if (args[0] == "host" || args[0] == "watch") {
            // A test that reaches the relay another way (through a proxy, say) names the server.
            if (std::find(args.begin(), args.end(), "--server") == args.end()) {
                argv.insert(argv.end(), {"--server", relay_.server});
            }
            argv.insert(argv.end(), {"--fingerprint", relay_.fingerprint});
        }
        for (std::string& entry : this->desktop_environment()) {
            environment.push_back(std::move(entry));
        }
        auto child = ChildProcess::start(std::move(argv), std::move(environment));
        EXPECT_TRUE(child) << child.error();
        return child ? std::move(*child) : nullptr;
    }

    // The index `lumivane-cli sources` gives the window titled `title`; empty, with a failure,
    // when the Share list has no such window.
    std::string source_index(const std::string& title) {
        using namespace std::chrono_literals;
        auto sources = cli({"sources"});
        auto line = sources->read_until(
            [&](const std::string& l) { return l.ends_with("  " + title); }, 10s);
        EXPECT_EQ(sources->wait(10s), 0) << sources->transcript();
        if (!line) {
            ADD_FAILURE() << "no window \"" << title << "\" in the Share list\n"
                          << sources->transcript();
            return "";
        }
        return line->substr(0, line->find(' '));
    }

    std::filesystem::path work_;
    RelayProcess relay_;
};

using CliTest = CliTestOn<X11Test>;

}  // namespace lumivane::test
