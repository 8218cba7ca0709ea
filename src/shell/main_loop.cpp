/*
 * Keeps which thread is the main one and whether the loop takes work, and posts callables to the
 * GLib main loop as one-shot idle sources.
 */
#include "shell/main_loop.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace kurlo::shell {
namespace {
std::atomic<std::thread::id> g_main_thread{};
std::atomic<bool> g_loop_running{false};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }
bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }
bool main_loop_running() { return g_loop_running.load(); }
void set_main_loop_running(bool running) { g_loop_running = running; }

void post_to_main(std::function<void()> fn) {
  // The heap copy belongs to the source: run_posted calls it once and removes the source, and
  // free_posted deletes it when the source is destroyed.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

}  // namespace kurlo::shell
