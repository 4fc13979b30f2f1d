// A full-screen animation of the test pattern on an X display, for the benchmarks that capture it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "client/capture/linux/test_support/xvfb.h"

namespace lumivane::bench {

// A child process that shows a new step of the test pattern over the whole screen `frame_rate`
// times a second until it is killed. Returns once the window is on screen. With `owner`, the window
// is titled `title` and says that process owns it (_NET_WM_PID): the application whose sound a Host
// sharing the window sends.
inline std::optional<pid_t> start_animation(const std::string& display, PixelSize size,
                                            uint32_t frame_rate, uint32_t owner = 0,
                                            const std::string& title = {}) {
    int ready[2];
    if (pipe(ready) != 0) {
        return std::nullopt;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        auto desktop = test::TestDesktop::connect(display);
        if (!desktop) {
            _exit(1);
        }
        test::TestWindowSpec spec = test::window_at(0, 0, static_cast<uint16_t>(size.width),
                                                    static_cast<uint16_t>(size.height));
        if (owner != 0) {
            spec.pid = owner;
            spec.net_wm_name = title;
        }
        const uint32_t window = (*desktop)->open_window(spec);
        constexpr uint32_t STEPS = 8;  // drawn once; each frame is then a copy inside the server
        (*desktop)->cache_pattern_steps(window, STEPS);
        (*desktop)->warp_pointer(static_cast<int16_t>(size.width / 2),
                                 static_cast<int16_t>(size.height / 2));
        const char byte = 1;
        (void)!write(ready[1], &byte, 1);
        close(ready[1]);
        const auto period = std::chrono::nanoseconds(1'000'000'000 / frame_rate);
        auto next = std::chrono::steady_clock::now();
        for (uint32_t step = 1;; ++step) {
            (*desktop)->draw_pattern(window, step % STEPS);
            next += period;
            if (next < std::chrono::steady_clock::now()) {
                next = std::chrono::steady_clock::now();  // drawing fell behind: go on from now
            }
            std::this_thread::sleep_until(next);
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool started = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!started) {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return std::nullopt;
    }
    return pid;
}

}  // namespace lumivane::bench
