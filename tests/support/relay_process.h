// The real relay program on loopback, for end-to-end tests and benchmarks that run the programs
// as a user does: a fresh certificate in a folder of the caller's, and the address and pin that
// `lumivane-cli --server ... --fingerprint ...` takes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/child_process.h"

namespace lumivane::test {

struct RelayProcess {
    std::unique_ptr<ChildProcess> process;
    std::string server;             // "ADDRESS:PORT"
    unsigned short port = 0;        // of `server`
    std::string fingerprint;        // hexadecimal, as generate-cert prints it
    unsigned short admin_port = 0;  // when started with --admin
};

// Makes a certificate in `folder`/certs with `relay_path generate-cert` and starts the relay on a
// loopback port of its choosing, with `extra_args` after the usual ones and `environment`
// ("NAME=value") added to the test's; fails with the relay's output when it does not come up.
Result<RelayProcess> start_relay_process(const std::string& relay_path,
                                         const std::filesystem::path& folder,
                                         const std::vector<std::string>& extra_args = {},
                                         std::vector<std::string> environment = {});

// A relay that listens on `listen` ("ADDRESS:PORT"; port 0 for any) with the certificate already
// in `folder`/certs (from an earlier start, or made now): for the nodes of a cluster, which share
// one, and for a relay on a laboratory's machine, which `launcher` (a command prefix) runs it on.
Result<RelayProcess> start_relay_node(const std::string& relay_path,
                                      const std::filesystem::path& folder,
                                      const std::string& listen,
                                      const std::vector<std::string>& extra_args = {},
                                      const std::vector<std::string>& launcher = {});

}  // namespace lumivane::test
