// A program of the tree run as a user runs it, for end-to-end tests: its standard output is read
// line by line with deadlines, its standard error goes to a file for the failure message, and it
// can be sent signals. A child still running when its handle goes is killed and reaped; it also
// dies with the test program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumivane::test {

class ChildProcess {
  public:
    // Starts `argv[0]` (a path) with the test's environment plus `environment` ("NAME=value").
    static Result<std::unique_ptr<ChildProcess>> start(std::vector<std::string> argv,
                                                       std::vector<std::string> environment = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The next line of standard output (without its newline), none when the deadline passes or
    // the output ends first.
    std::optional<std::string> read_line(std::chrono::steady_clock::duration timeout);
    // Reads lines until one satisfies `wanted` and returns it; none on the deadline or the end.
    std::optional<std::string> read_until(const std::function<bool(const std::string&)>& wanted,
                                          std::chrono::steady_clock::duration timeout);
    // What the child wrote to standard error so far.
    std::string errors() const;
    // Every line read so far, and the standard error: for failure messages.
    std::string transcript() const;

    void signal(int number);
    pid_t pid() const { return pid_; }
    // The exit code once the child has exited (128 + the signal when a signal ended it), none
    // when it still runs at the deadline.
    std::optional<int> wait(std::chrono::steady_clock::duration timeout);

  private:
    ChildProcess(pid_t pid, int output, std::string error_path);

    pid_t pid_;
    int output_;  // read end of the standard output's pipe; -1 once it ended
    std::string error_path_;
    std::string pending_;  // bytes after the last complete line
    std::vector<std::string> lines_;
    std::optional<int> exit_code_;
};

}  // namespace lumivane::test
