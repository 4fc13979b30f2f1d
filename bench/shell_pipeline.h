// Shell pipelines for the benchmarks' peers (ffmpeg and the like).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace lumivane::bench {

// A shell pipeline in a process group of its own, so that it can be ended as a whole, whose
// standard output is read here: the peers the benchmarks run beside ours.
class ShellPipeline {
  public:
    ShellPipeline(const ShellPipeline&) = delete;
    ShellPipeline& operator=(const ShellPipeline&) = delete;
    explicit ShellPipeline(const std::string& command) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        setpgid(pid_, pid_);
        stream_ = fdopen(fds[0], "r");
    }
    ~ShellPipeline() {
        if (pid_ > 0) {
            terminate();
            if (stream_) {
                std::fclose(stream_);
            }
            waitpid(pid_, nullptr, 0);
        }
    }
    // Ends the pipeline: a reader of its output then sees the end.
    void terminate() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
        }
    }
    FILE* stream() const { return stream_; }

  private:
    pid_t pid_ = -1;
    FILE* stream_ = nullptr;
};

}  // namespace lumivane::bench
