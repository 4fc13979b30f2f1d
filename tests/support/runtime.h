// A client runtime for tests: an io_context run by two threads, like the app's. On destruction it
// lets closing connections finish their work (up to two seconds) before it stops, so nothing is
// left waiting inside the transport.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/run.h"

namespace lumivane::test {

struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;

    Runtime() {
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
    }
    ~Runtime() {
        using namespace std::chrono_literals;
        work.reset();
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        io.stop();
        for (auto& t : threads) {
            t.join();
        }
    }
    // Runs `work` on this runtime and waits for its result (see run_blocking).
    template <class T>
    T run(asio::awaitable<T> work, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return run_blocking(io, std::move(work), timeout);
    }

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
};

}  // namespace lumivane::test
