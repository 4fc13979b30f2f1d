// The app's async runtime: one io_context run by a worker per logical processor, and the list of
// session tasks the user interface started, so that shutdown can give them a short grace period.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace lumivane {

// Whether a started task has finished; the task's completion sets it from a worker thread.
class TaskHandle {
  public:
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool finished() const;
    // True when it finished before `deadline`.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  private:
    std::shared_ptr<State> state_;
};

class AppRuntime {
  public:
    // `workers` 0 means one per logical processor (at least one).
    explicit AppRuntime(unsigned workers = 0);
    ~AppRuntime();  // stops the workers; tasks still running are destroyed at their suspension
    AppRuntime(const AppRuntime&) = delete;
    AppRuntime& operator=(const AppRuntime&) = delete;

    asio::any_io_executor executor() { return io_.get_executor(); }
    size_t worker_count() const { return workers_.size(); }

    // Starts `task` on a strand of its own (the session tasks race waits that must not run in
    // parallel), prunes finished tasks from the list and appends this one. Main thread.
    void spawn(asio::awaitable<void> task);
    size_t task_count() const { return tasks_.size(); }

    // Waits for the listed tasks one after another until all have finished or `limit` has
    // passed since the call, then forgets them. True when all finished. Main thread.
    bool wait_for_tasks(std::chrono::milliseconds limit);

  private:
    asio::io_context io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::jthread> workers_;
    std::vector<TaskHandle> tasks_;
};

}  // namespace lumivane
