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
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void Runtime::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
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

}  // namespace kurlo::shell
