// The signals that ask a program to end (a service manager's SIGTERM, Ctrl-C's SIGINT, the SIGHUP of
// a closed terminal) end the shell the way its last window closing does, so that whatever it removes
// at quit (the icon files it wrote into folders pages chose, among others) goes then too.
#pragma once

#include <glib.h>

#include <array>
#include <functional>

namespace kurlo::shell {

class StopSignals {
 public:
  // `stop` runs on the main loop, once for each kind of signal.
  explicit StopSignals(std::function<void()> stop);
  // The signals end the process again as they would without the shell's handling.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Watch {
    StopSignals* owner = nullptr;
    guint source = 0;
  };
  static gboolean on_signal(gpointer data);
  std::function<void()> stop_;
  std::array<Watch, 3> watches_;
};

}  // namespace kurlo::shell
