// The device commands under the real event loop: they wait on a thread of their own, one after
// another in the order they came, while the loop goes on turning and answering other calls; and
// the loop's end drops what still waits, without waiting for a silent printer.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.hpp"
#include "config/config.hpp"
#include "shell/app_inner.hpp"
#include "shell/builder.hpp"
#include "shell/main_loop.hpp"
#include "support/brotli.hpp"
#include "support/process.hpp"
#include "support/tcp_loopback.hpp"
#include "support/x_display.hpp"

namespace kurlo::app {
namespace {

using namespace std::chrono_literals;

constexpr int kScenarioDone = 7;
constexpr const char* kChildVariable = "KURLO_DEVICE_QUEUE_CHILD";

struct Answer {
  std::string call;
  bool ok = false;
  std::string text;
  bool on_main = false;
};

// What the calls answered, and what the loop did, in the order it happened.
struct Log {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> answers;

  void add(Answer a) {
    {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
    }
    changed.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
  std::vector<Answer> copy() {
    std::lock_guard lock(mutex);
    return answers;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return answers.size();
  }
};

// Hands one call to the dispatcher as the bridge does; its answer lands in the log, with the thread
// it came from. The call and the dispatcher's copy of its resolver are the only holders of its
// reply path, so a call dropped unrun answers as the bridge's would.
void invoke(const shell::App& app, const std::shared_ptr<Log>& log, std::string name, std::string command,
            Json args) {
  auto channel = std::make_shared<shell::Resolver::Channel>();
  channel->command = command;
  channel->send = [log, name](bool ok, std::string text) {
    log->add({name, ok, std::move(text), shell::on_main_thread()});
  };
  shell::Call call{std::move(command),       std::move(args),         app, "main",
                   "kurlo://pos.localhost/", shell::Resolver(channel)};
  EXPECT_TRUE(invoke_handler(call)) << name;
}

Json network(std::uint16_t port) { return Json{{"kind", "network"}, {"host", "127.0.0.1"}, {"port", port}}; }
Json gate_at(std::uint16_t port) {
  return Json{
      {"target",
       {{"transport", "tcp"}, {"host", "127.0.0.1"}, {"tcpPort", port}, {"pulseMs", 0}, {"payload", "A0"}}}};
}
std::string timed_out(std::uint16_t port) {
  return "No se pudo conectar a 127.0.0.1:" + std::to_string(port) + ": Connection timed out";
}
std::string dropped(const std::string& command) {
  return "Command " + command + " was dropped without an answer";
}

// Runs the event loop of an application with no window until `scenario` (run on the main thread
// once the loop turns) or a time limit ends it; answers the exit code.
int run_loop(std::function<void(const shell::App&)> scenario) {
  const auto page = test::brotli("<!doctype html><title>caja</title>");
  const shell::Asset assets[] = {{"/index.html", "text/html", page}};
  const std::pair<std::string_view, std::span<const std::string_view>> no_hashes[] = {{"/index.html", {}}};
  shell::Context context;
  context.config.product_name = "Device queue test";
  context.config.identifier = "com.kurlo.device-queue-test";
  context.package = config::package_info();
  context.assets = shell::AssetTable{assets, {}, no_hashes};
  shell::Builder builder;
  builder.setup([scenario = std::move(scenario)](const shell::App& app) {
    std::thread([app] {
      std::this_thread::sleep_for(60s);
      app.exit(99);
    }).detach();
    scenario(app);
  });
  auto code = builder.run(std::move(context));
  EXPECT_TRUE(code.has_value()) << code.error();
  return code ? *code : -1;
}

// Watches the calls from the main loop: a timer every 50 ms counts the loop's turns and ends the
// loop once `calls` have answered.
struct Watch {
  shell::App app;
  std::shared_ptr<Log> log;
  std::size_t calls = 0;
  int turns = 0;
  // Turns the loop made before the first call that waits on a device answered.
  int turns_before_device_answer = -1;
  std::size_t answered_at_once = 0;

  static gboolean tick(gpointer data) {
    auto& w = *static_cast<Watch*>(data);
    ++w.turns;
    const auto n = w.log->count();
    if (n > w.answered_at_once && w.turns_before_device_answer < 0) w.turns_before_device_answer = w.turns;
    if (n < w.calls) return G_SOURCE_CONTINUE;
    w.app.exit(kScenarioDone);
    return G_SOURCE_REMOVE;
  }
};

TEST(DeviceCalls, WaitOffTheMainLoopAndAnswerInTheOrderTheyCame) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  test::FullListener silent;  // a printer switched off behind a switch
  test::TcpSink printer;
  auto log = std::make_shared<Log>();
  std::unique_ptr<Watch> watch;

  const int code = run_loop([&](const shell::App& app) {
    invoke(app, log, "silent", "print_raw", Json{{"target", network(silent.port())}, {"data", {27, 64}}});
    invoke(app, log, "gate", "open_gate", gate_at(printer.port()));
    invoke(app, log, "bad", "print_raw", Json{{"target", network(printer.port())}, {"data", {1, 256}}});
    invoke(app, log, "ticket", "print_thermal",
           Json{{"request", {{"target", network(printer.port())}, {"lines", {{{"text", "Gracias"}}}}}}});
    invoke(app, log, "raw", "print_raw", Json{{"target", network(printer.port())}, {"data", {1, 2, 3}}});
    invoke(app, log, "info", "get_system_info", Json::object());
    // The fixed record answered in place; every device call waits behind the silent printer's 3 s.
    watch.reset(new Watch{app, log, 6, 0, -1, log->count()});
    EXPECT_EQ(watch->answered_at_once, 1u);
    g_timeout_add(50, Watch::tick, watch.get());
  });
  ASSERT_EQ(code, kScenarioDone) << "the calls did not all answer";

  const auto answers = log->copy();
  ASSERT_EQ(answers.size(), 6u);
  const std::string destination = "127.0.0.1:" + std::to_string(printer.port());
  const Answer expected[] = {
      {"info", true, R"({"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"})", true},
      {"silent", false, timed_out(silent.port()), false},
      {"gate", true, "\"Puerta abierta en " + destination + "\"", false},
      {"bad", false, "invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8",
       false},
      {"ticket", true, "\"Impresion enviada a " + destination + "\"", false},
      {"raw", true, "\"Datos enviados a " + destination + "\"", false},
  };
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].call, expected[i].call) << i;
    EXPECT_EQ(answers[i].ok, expected[i].ok) << answers[i].call;
    EXPECT_EQ(answers[i].text, expected[i].text) << answers[i].call;
    // The fixed record answers on the main thread; the devices' waits ran off it.
    EXPECT_EQ(answers[i].on_main, expected[i].on_main) << answers[i].call;
  }
  // The loop went on turning through the silent printer's 3 s (some 60 turns of its timer).
  EXPECT_GE(watch->turns_before_device_answer, 10);
  // The devices were reached in the order the calls came.
  EXPECT_EQ(printer.connection(0), (std::vector<std::uint8_t>{0xA0}));
  ASSERT_TRUE(printer.connection(1).has_value());
  EXPECT_EQ(printer.connection(2), (std::vector<std::uint8_t>{1, 2, 3}));
}

// One printing call reaches the printer; then the silent printer holds the device thread while four
// more calls wait behind it, and the loop ends. Answers whether the loop ended before the silent
// printer's wait did (at the loop's end only the first call, or calls dropped unrun, had answered).
bool quit_while_devices_wait(const std::shared_ptr<Log>& log, std::uint16_t silent, std::uint16_t printer) {
  std::unique_ptr<Watch> watch;
  const int code = run_loop([&](const shell::App& app) {
    invoke(app, log, "first", "open_gate", gate_at(printer));
    invoke(app, log, "silent", "print_raw", Json{{"target", network(silent)}, {"data", {27, 64}}});
    for (const char* name : {"behind-1", "behind-2", "behind-3"})
      invoke(app, log, name, "print_raw", Json{{"target", network(printer)}, {"data", {1, 2, 3}}});
    invoke(app, log, "behind-gate", "open_gate", gate_at(printer));
    // Ends the loop once the first call has answered: the thread has moved on to the silent printer.
    watch.reset(new Watch{app, log, 1, 0, -1, 0});
    g_timeout_add(50, Watch::tick, watch.get());
  });
  EXPECT_EQ(code, kScenarioDone);
  bool ended_first = true;
  for (const auto& a : log->copy())
    if (a.call != "first" && a.text.find("dropped") == std::string::npos) ended_first = false;
  return ended_first;
}

TEST(DeviceCalls, TheLoopsEndDropsTheCallsThatWaitWithoutWaitingForTheDevice) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  test::FullListener silent;
  test::TcpSink printer;
  auto log = std::make_shared<Log>();
  EXPECT_TRUE(quit_while_devices_wait(log, silent.port(), printer.port()));
  // Every call answers once: the one the thread was waiting on in its time (or dropped, had the
  // loop ended before the thread took it), the ones behind it dropped unrun.
  log->wait_for(6, 10s);
  const auto answers = log->copy();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0].call, "first");
  EXPECT_EQ(answers[0].text, "\"Puerta abierta en 127.0.0.1:" + std::to_string(printer.port()) + "\"");
  EXPECT_EQ(answers[1].call, "silent");
  EXPECT_TRUE(answers[1].text == timed_out(silent.port()) || answers[1].text == dropped("print_raw"))
      << answers[1].text;
  for (std::size_t i = 2; i < answers.size(); ++i) {
    EXPECT_FALSE(answers[i].ok);
    EXPECT_EQ(answers[i].text, dropped(answers[i].call == "behind-gate" ? "open_gate" : "print_raw"));
  }
  // Only the first call reached the printer.
  EXPECT_EQ(printer.finished_connections(), 1u);
}

// The process ends, and ends well, while the device thread still waits on the silent printer.
TEST(DeviceCalls, TheProcessEndsWhileADeviceWaits) {
  auto [code, out] = test::run_test_child("/proc/self/exe", "DeviceQueueChild.EndsWhileADeviceWaits",
                                          {std::string(kChildVariable) + "=1"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DeviceQueueChild, EndsWhileADeviceWaits) {
  if (!std::getenv(kChildVariable))
    GTEST_SKIP() << "runs as a child of DeviceCalls.TheProcessEndsWhileADeviceWaits";
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  // Kept past the test's end: the device thread still waits on it while the process ends.
  auto* silent = new test::FullListener;
  test::TcpSink printer;
  EXPECT_TRUE(quit_while_devices_wait(std::make_shared<Log>(), silent->port(), printer.port()));
}

}  // namespace
}  // namespace kurlo::app
