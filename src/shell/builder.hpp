// Assembling and running the application.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/call_limits.hpp"
#include "shell/context.hpp"

namespace kurlo::shell {

// A component that brings behaviour to every window: page scripts, settings read at start.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called once when the application is built, before any window exists.
  virtual Status init(const App& app) {
    (void)app;
    return {};
  }
};

using SetupHook = std::function<void(const App&)>;

class Builder {
 public:
  Builder& plugin(std::shared_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Limits for the handler's commands whose largest call or answer the defaults would refuse; the
  // names must outlive the application.
  Builder& call_limits(std::span<const limits::CommandLimit> rows);

  // Builds the application from the context and runs the event loop on the calling thread.
  // Answers the loop's exit code, or the error that kept the application from running
  // (already worded for standard error).
  Result<int> run(Context context);

 private:
  std::vector<std::shared_ptr<Plugin>> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  std::vector<limits::CommandLimit> call_limits_;
};

}  // namespace kurlo::shell
