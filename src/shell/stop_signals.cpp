#include "shell/stop_signals.hpp"

#include <glib-unix.h>
#include <signal.h>

#include <utility>

namespace kurlo::shell {

StopSignals::StopSignals(std::function<void()> stop) : stop_(std::move(stop)) {
  constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // A signal the shell was started with ignored (nohup's SIGHUP, SIGINT of a job started in the
    // background) stays ignored.
    struct sigaction current {};
    if (sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    watches_[i].owner = this;
    watches_[i].source = g_unix_signal_add(kSignals[i], on_signal, &watches_[i]);
  }
}

StopSignals::~StopSignals() {
  for (auto& watch : watches_)
    if (watch.source != 0) g_source_remove(watch.source);
}

gboolean StopSignals::on_signal(gpointer data) {
  auto& watch = *static_cast<Watch*>(data);
  // Without its watch the signal takes its default action again: a second one ends a shell whose
  // quit has stalled.
  watch.source = 0;
  watch.owner->stop_();
  return G_SOURCE_REMOVE;
}

}  // namespace kurlo::shell
