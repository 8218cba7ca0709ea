// Moving work onto the GTK main thread.
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace kurlo::shell {

// Marks the calling thread as the main thread; called once before the loop starts.
void mark_main_thread();
bool on_main_thread();
// True while the event loop runs and takes posted work.
bool main_loop_running();
void set_main_loop_running(bool running);

// Runs `fn` on the main loop later; never runs it in place.
void post_to_main(std::function<void()> fn);

// Runs `fn` on the main thread and answers its result: in place on the main thread, otherwise
// posted and waited for. Answers nothing when the loop is not running, so no caller ever waits on
// a loop that will not come.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) std::optional<R> run_on_main(F&& fn) {
  if (on_main_thread()) return std::optional<R>(fn());
  if (!main_loop_running()) return std::nullopt;
  auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
  auto result = task->get_future();
  post_to_main([task] { (*task)(); });
  // A task dropped unrun (the loop ended) breaks the promise instead of leaving us waiting.
  try {
    return std::optional<R>(result.get());
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace kurlo::shell
