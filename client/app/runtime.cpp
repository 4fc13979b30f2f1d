#include "client/app/runtime.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace lumivane {

struct TaskHandle::State {
    mutable std::mutex mutex;
    mutable std::condition_variable done_changed;
    bool done = false;
};

bool TaskHandle::finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

bool TaskHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->done_changed.wait_until(lock, deadline, [&] { return state_->done; });
}

AppRuntime::AppRuntime(unsigned workers)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io_.get_executor())) {
    if (workers == 0) {
        workers = std::max(1u, std::thread::hardware_concurrency());
    }
    for (unsigned i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

AppRuntime::~AppRuntime() {
    work_.reset();
    io_.stop();
    workers_.clear();  // joins
    tasks_.clear();
    // io_ goes last: it destroys the frames of the tasks that never finished.
}

void AppRuntime::spawn(asio::awaitable<void> task) {
    std::erase_if(tasks_, [](const TaskHandle& handle) { return handle.finished(); });
    auto state = std::make_shared<TaskHandle::State>();
    // A task that throws is a programming error; it counts as finished so shutdown does not wait.
    asio::co_spawn(asio::make_strand(io_), std::move(task), [state](std::exception_ptr) {
        {
            std::lock_guard lock(state->mutex);
            state->done = true;
        }
        state->done_changed.notify_all();
    });
    tasks_.emplace_back(std::move(state));
}

bool AppRuntime::wait_for_tasks(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (const TaskHandle& task : tasks_) {
        if (!task.wait_until(deadline)) {
            all = false;
            break;
        }
    }
    tasks_.clear();
    return all;
}

}  // namespace lumivane
