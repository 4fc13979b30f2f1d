/*
 * Starts a program as a child process whose standard output goes to a pipe that read_line splits
 * into lines, whose standard error goes to a temporary file that errors reads whole at any time,
 * and whose standard input is /dev/null. Lines read are kept in lines_ so transcript can replay
 * them with the error file. Once wait has reaped the child its exit code is cached, after which
 * signal does nothing and the destructor no longer kills. The destructor kills and reaps a child
 * not yet waited for, closes the pipe and removes the error file.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/os_error.h"

// Declared so start can copy the test's own environment into the child's.
extern char** environ;

namespace lumivane::test {

using Clock = std::chrono::steady_clock;

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(std::vector<std::string> argv,
                                                          std::vector<std::string> environment) {
    // mkostemp fills in the XXXXXX in place, so error_template becomes the file's path that the
    // ChildProcess keeps and later unlinks.
    char error_template[] = "/tmp/lumivane-child-XXXXXX";
    const int error_fd = mkostemp(error_template, O_CLOEXEC);
    if (error_fd < 0) {
        return fail("mkostemp: " + os_error_text(errno));
    }
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's write end out of the child except as the dup2 copy on fd 1,
    // so once the parent closes its own write end a read sees end of file when the child exits.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        const int error = errno;
        close(error_fd);
        unlink(error_template);
        return fail("pipe: " + os_error_text(error));
    }
    // The test's environment, with the given variables added or replaced.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        // The name keeps its '=', so for "PATH=/usr/bin" it is "PATH=": a given "PATH=..."
        // replaces it while a given "PATHS=..." does not. Given variables come first, inherited
        // ones after.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment) {
            replaced = replaced || std::string_view(given).starts_with(name);
        }
        if (!replaced) {
            environment.emplace_back(entry);
        }
    }
    // Every pointer array is built before fork so the child needs no allocation; the pointers
    // point into argv and environment, which stay untouched until execve.
    std::vector<char*> args, env;
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    for (std::string& e : environment) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls until exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(pipe_fds[1], 1);
        dup2(error_fd, 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    // errno is saved before the close calls can overwrite it.
    const int error = errno;
    close(pipe_fds[1]);
    close(error_fd);
    if (pid < 0) {
        close(pipe_fds[0]);
        unlink(error_template);
        return fail("fork: " + os_error_text(error));
    }
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0], error_template));
}

ChildProcess::ChildProcess(pid_t pid, int output, std::string error_path)
    : pid_(pid), output_(output), error_path_(std::move(error_path)) {}

ChildProcess::~ChildProcess() {
    if (!exit_code_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) {
        close(output_);
    }
    unlink(error_path_.c_str());
}

std::optional<std::string> ChildProcess::read_line(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Lines already buffered are returned first, even after end of file or past the deadline.
        if (const size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            lines_.push_back(line);
            return line;
        }
        if (output_ < 0) {
            return std::nullopt;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A remaining time under one millisecond rounds down to zero and counts as timed out; any
        // partial line stays in pending_.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{output_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file or a read error closes the pipe; a final unterminated line gets a newline so
        // the next pass returns it, after which output_ < 0 ends reading.
        if (n <= 0) {
            close(output_);
            output_ = -1;
            if (!pending_.empty()) {
                pending_.push_back('\n');  // a last line without its newline
            }
            continue;
        }
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::read_until(
    const std::function<bool(const std::string&)>& wanted, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    // One deadline covers all lines; lines that do not match are consumed and still recorded in
    // lines_.
    while (auto line = read_line(deadline - Clock::now())) {
        if (wanted(*line)) {
            return line;
        }
    }
    return std::nullopt;
}

std::string ChildProcess::errors() const {
    std::ifstream file(error_path_);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::string ChildProcess::transcript() const {
    std::string text = "--- standard output\n";
    for (const std::string& line : lines_) {
        text += line + "\n";
    }
    return text + "--- standard error\n" + errors();
}

// After reaping, the pid may belong to another process, so no signal is sent.
void ChildProcess::signal(int number) {
    if (!exit_code_) {
        kill(pid_, number);
    }
}

// Polls with WNOHANG every 20 ms; death by a signal is reported as 128 plus its number, for
// example SIGKILL (9) gives 137. Returns nullopt on timeout.
std::optional<int> ChildProcess::wait(Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exit_code_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (Clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exit_code_;
}

}  // namespace lumivane::test
