// A private virtual X server with a window manager, for tests that open real windows.
#pragma once

#include <string>

#include "support/process.hpp"

namespace kurlo::test {

class VirtualDisplay {
 public:
  // Starts Xvfb on a free display number with one screen of that size, then openbox, and points
  // this process's XDG folders at a private temporary home.
  explicit VirtualDisplay(int width = 1920, int height = 1080);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  bool ok() const { return !name_.empty(); }

 private:
  ChildProcess server_;
  ChildProcess window_manager_;
  std::string name_;
  std::string home_;
};

// The windows at the top of the window tree of `display` (the root's children), as any client sees
// them; -1 when they cannot be listed.
int top_level_windows(const std::string& display);

// Whether the selection `name` of `display` has an owner within `seconds` (a tray host owns
// _NET_SYSTEM_TRAY_S0 once it takes icons).
bool selection_owned(const std::string& display, const std::string& name, int seconds);

// Whether another client can take the pointer and the keyboard of `display` now; `result` gets
// what the server answered.
bool input_can_be_grabbed(const std::string& display, std::string* result = nullptr);

}  // namespace kurlo::test
