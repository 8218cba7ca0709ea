#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>

#include "common/diagnostics.hpp"

namespace kurlo::shell {

Runtime::Runtime(unsigned workers) {
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(spawned_++, std::move(task));
  }
  ready_.notify_one();
}

void Runtime::drop_waiting() {
  std::lock_guard lock(mutex_);
  drop_before_ = spawned_;
}

void Runtime::work() {
  for (;;) {
    std::function<void()> task;
    bool dropped = false;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      dropped = queue_.front().first < drop_before_;
      task = std::move(queue_.front().second);
      queue_.pop_front();
    }
    if (dropped) continue;
    // A task must not take its worker down with it.
    try {
      task();
    } catch (const std::exception& e) {
      diag::print("tarea terminada por un error: %s\n", e.what());
    } catch (...) {
      diag::print("tarea terminada por un error desconocido\n");
    }
  }
}

Runtime& Runtime::shared() {
  // Never destroyed: workers may still run while the process exits.
  static Runtime* runtime = new Runtime(std::max(8u, std::thread::hardware_concurrency()));
  return *runtime;
}

Runtime& Runtime::ordered() {
  // Never destroyed, like the pool: a device's wait may outlast the event loop.
  static Runtime* runtime = new Runtime(1);
  return *runtime;
}

}  // namespace kurlo::shell
