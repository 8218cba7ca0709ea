#include "shell/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/diagnostics.hpp"

namespace kurlo::shell {
namespace {

// A task must not take its thread down with it.
void run_guarded(const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    diag::print("tarea terminada por un error: %s\n", e.what());
  } catch (...) {
    diag::print("tarea terminada por un error desconocido\n");
  }
}

}  // namespace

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
    run_guarded(task);
  }
}

Runtime& Runtime::shared() {
  // Never destroyed: workers may still run while the process exits.
  static Runtime* runtime = new Runtime(std::max(8u, std::thread::hardware_concurrency()));
  return *runtime;
}

struct KeyedRuntime::Task {
  std::vector<std::string> keys;
  std::function<void()> run;
  // In ready_ (or taken from it).
  bool queued = false;
};

KeyedRuntime::KeyedRuntime(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

KeyedRuntime::~KeyedRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void KeyedRuntime::spawn(std::vector<std::string> keys, std::function<void()> task) {
  // A key named twice would have the task wait for itself.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto t = std::make_shared<Task>(Task{std::move(keys), std::move(task)});
  std::string failed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& k : t->keys) keys_[k].waiting.push_back(t);
    queue_if_free(t);
    failed = start_threads();
  }
  wake_.notify_one();
  if (!failed.empty()) diag::print("no se pudo iniciar un hilo: %s\n", failed.c_str());
}

void KeyedRuntime::queue_if_free(const std::shared_ptr<Task>& task) {
  if (task->queued) return;
  for (const auto& k : task->keys) {
    const Key& key = keys_.find(k)->second;
    if (key.running || key.waiting.front() != task) return;
  }
  task->queued = true;
  ready_.push_back(task);
}

std::string KeyedRuntime::start_threads() {
  while (idle_ < ready_.size() + (dropped_.empty() ? 0 : 1) && threads_.size() < max_threads_) {
    // Counted idle from the start, so that the next task does not start another thread for itself.
    ++idle_;
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      --idle_;
      // The running threads take the task in turn; the next spawn tries again.
      return e.what();
    }
  }
  return {};
}

void KeyedRuntime::drop_waiting() {
  std::string failed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = keys_.begin(); it != keys_.end();) {
      for (auto& t : it->second.waiting) dropped_.push_back(std::move(t));
      it->second.waiting.clear();
      it = it->second.running ? std::next(it) : keys_.erase(it);
    }
    // Keyless tasks wait only here.
    for (auto& t : ready_) dropped_.push_back(std::move(t));
    ready_.clear();
    failed = start_threads();
  }
  wake_.notify_one();
  if (!failed.empty()) diag::print("no se pudo iniciar un hilo: %s\n", failed.c_str());
}

std::size_t KeyedRuntime::threads() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void KeyedRuntime::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty() || !dropped_.empty(); });
    if (!dropped_.empty()) {
      auto gone = std::move(dropped_);
      dropped_.clear();
      --idle_;
      lock.unlock();
      gone.clear();
      lock.lock();
      ++idle_;
      continue;
    }
    if (ready_.empty()) return;
    const auto task = std::move(ready_.front());
    ready_.pop_front();
    for (const auto& k : task->keys) {
      Key& key = keys_.find(k)->second;
      key.waiting.pop_front();
      key.running = true;
    }
    --idle_;
    lock.unlock();
    {
      // What the task holds goes here, before its keys let the next ones run.
      const auto run = std::move(task->run);
      run_guarded(run);
    }
    lock.lock();
    ++idle_;
    const std::size_t before = ready_.size();
    for (const auto& k : task->keys) {
      auto it = keys_.find(k);
      it->second.running = false;
      if (it->second.waiting.empty())
        keys_.erase(it);
      else
        queue_if_free(it->second.waiting.front());
    }
    // This thread takes one of them; others may take the rest.
    if (ready_.size() > before + 1) wake_.notify_all();
  }
}

KeyedRuntime& KeyedRuntime::shared() {
  // Never destroyed, like the pool: a device's wait may outlast the event loop.
  static KeyedRuntime* runtime = new KeyedRuntime(kKeyedThreads);
  return *runtime;
}

}  // namespace kurlo::shell
