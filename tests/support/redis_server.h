// A private redis-server for tests of the cluster's directory: no persistence, no configuration
// file, a free loopback port, a working folder of its own. It dies with the test program, and a
// test can kill it, freeze it, or restart it empty on the same port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/support/child_process.h"

namespace lumivane::test {

class RedisServer {
  public:
    // Starts redis-server and waits until it accepts connections. With a password, clients must
    // AUTH. The error says why not (for example, redis-server is not installed).
    static Result<std::unique_ptr<RedisServer>> start(std::string password = {});
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;
    ~RedisServer();  // kills the server, removes its folder

    const std::string& host() const { return host_; }
    unsigned short port() const { return port_; }
    std::string address() const { return host_ + ":" + std::to_string(port_); }

    // Runs redis-cli with `args` against this server and returns its first line of output, for
    // looking at what clients left behind (for example {"DBSIZE"}).
    Result<std::string> cli(const std::vector<std::string>& args) const;

    // SIGKILL, as a crash: nothing is saved.
    void kill();
    // Kills the server if it runs and starts a new, empty one on the same port.
    Status restart();
    // SIGSTOP / SIGCONT: the port still accepts connections, but nothing answers.
    void freeze();
    void thaw();

  private:
    RedisServer(std::string folder, std::string password, unsigned short port);
    Status launch();

    std::string folder_;
    std::string password_;
    std::string host_ = "127.0.0.1";
    unsigned short port_;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace lumivane::test
