/*
 * Assembles the shell and runs its event loop, answering the process exit code. run captures
 * standard error first, registers the two plugins, the setup hook, the command dispatcher and the
 * call limits, then builds the application context on its own thread with an 8 MiB stack and hands
 * it to the builder. The failures handled here print a diagnostic and end the process with code
 * 101.
 */
#include "app/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "app/dispatch.hpp"
#include "common/diagnostics.hpp"
#include "common/stderr_capture.hpp"
#include "config/config.hpp"
#include "customer_display/role_windows.hpp"
#include "shell/builder.hpp"
#include "shell/updater/updater.hpp"
#include "updater/updater.hpp"

namespace kurlo::app {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

class ShellIntegrationPlugin : public shell::Plugin {
 public:
  std::string name() const override { return "shell"; }
};

// Reads its settings from the compiled configuration when the application is built; the update
// work itself runs through the updater subsystem.
class UpdaterPlugin : public shell::Plugin {
 public:
  std::string name() const override { return "updater"; }
  Status init(const shell::App& app) override {
    // An empty public key in the update settings fails this plugin's init with this text; any
    // other settings pass.
    if (shell::updater::settings_from(app).pubkey.empty()) return fail("no update public key is configured");
    return {};
  }
};

struct ContextJob {
  shell::AssetTable assets;
  std::unique_ptr<shell::Context> context;
};

// A build that throws leaves job->context null, which run reports, instead of letting the
// exception leave the thread's entry function.
void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "kurlo-context");
  try {
    job->context = std::make_unique<shell::Context>(config::build_context(job->assets));
  } catch (const std::exception& e) {
    diag::always_print("building the application context failed: %s\n", e.what());
  }
  return nullptr;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
std::unique_ptr<shell::Context> build_context_on_thread(shell::AssetTable assets) {
  // The job lives in this stack frame; that holds only because pthread_join below waits until the
  // thread has finished writing into it.
  ContextJob job{assets, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    diag::always_print("unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    // Without the thread there is no context, so the process ends here with the same code run
    // answers for its own startup failures.
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  return std::move(job.context);
}

}  // namespace

void setup_app(const shell::App& app) {
  try {
    // Detached, so nothing joins it; it takes the app handle by value.
    std::thread(display::display_watchdog, app).detach();
  } catch (const std::system_error& e) {
    diag::always_print("failed to spawn thread: %s\n", e.what());
    std::exit(101);
  }
  // The state is managed here, before the update loop starts, so get_update_status, which refuses
  // when no UpdateState is managed, finds it once setup has run.
  app.manage(updater::make_update_state(app.context().package.version.to_string()));
  app.spawn([app] { updater::update_check_loop(app); });
}

int run() {
  // Before any thread and any process the engine starts: they all inherit descriptor 2.
  diag::capture_standard_error();
  shell::Builder builder;
  builder.plugin(std::make_shared<ShellIntegrationPlugin>())
      .plugin(std::make_shared<UpdaterPlugin>())
      .setup(setup_app)
      .invoke_handler(invoke_handler)
      .call_limits(kCallLimits);

  auto context = build_context_on_thread(config::asset_table());
  if (!context) {
    diag::always_print("the generated application context failed during its creation\n");
    return 101;
  }
  // Takes ownership of the context and answers either the loop's exit code or an error text.
  auto code = builder.run(std::move(*context));
  if (!code) {
    diag::always_print("error while running the application: %s\n", code.error().c_str());
    return 101;
  }
  return *code;
}

}  // namespace kurlo::app
