// The device commands under the real event loop: each device's calls wait off the loop, one after
// another in the order they came, whatever the spelling of the device, while calls to other
// devices, and the loop, go on; a few threads serve every device; and the loop's end drops what
// still waits, without waiting for a silent printer.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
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
#include "shell/runtime.hpp"
#include "support/brotli.hpp"
#include "support/process.hpp"
#include "support/pty_pair.hpp"
#include "support/tcp_loopback.hpp"
#include "support/timing.hpp"
#include "support/x_display.hpp"

namespace kurlo::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScenarioDone = 7;
constexpr const char* kChildVariable = "KURLO_DEVICE_QUEUE_CHILD";

struct Answer {
  std::string call;
  bool ok = false;
  std::string text;
  bool on_main = false;
  Clock::time_point at{};
  int turn = 0;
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
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return answers.size() >= n; });
  }
  bool wait_for(const std::string& call, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return std::any_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.call == call; });
    });
  }
  bool answered(const std::string& call) {
    std::lock_guard lock(mutex);
    return std::any_of(answers.begin(), answers.end(), [&](const Answer& a) { return a.call == call; });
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

// Turns of the main loop so far, as the watch's timer counts them.
std::atomic<int> loop_turns{0};

// Hands one call to the dispatcher as the bridge does; its answer lands in the log, with the thread
// it came from. The call and the dispatcher's copy of its resolver are the only holders of its
// reply path, so a call dropped unrun answers as the bridge's would.
void invoke(const shell::App& app, const std::shared_ptr<Log>& log, std::string name, std::string command,
            Json args) {
  auto channel = std::make_shared<shell::Resolver::Channel>();
  channel->command = command;
  channel->send = [log, name](bool ok, std::string text) {
    log->add({name, ok, std::move(text), shell::on_main_thread(), Clock::now(), loop_turns.load()});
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
std::string timed_out(std::string_view host, std::uint16_t port) {
  return "No se pudo conectar a " + std::string(host) + ":" + std::to_string(port) + ": Connection timed out";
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
      std::this_thread::sleep_for(test::kEventLimit);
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

  static gboolean tick(gpointer data) {
    auto& w = *static_cast<Watch*>(data);
    ++loop_turns;
    if (w.log->count() < w.calls) return G_SOURCE_CONTINUE;
    w.app.exit(kScenarioDone);
    return G_SOURCE_REMOVE;
  }
};

// The answer of `call`, and its place among the answers.
struct Found {
  std::size_t index = 0;
  Answer answer;
};
Found find(const std::vector<Answer>& answers, const std::string& call) {
  for (std::size_t i = 0; i < answers.size(); ++i)
    if (answers[i].call == call) return {i, answers[i]};
  ADD_FAILURE() << call << " did not answer";
  return {answers.size(), {}};
}

TEST(DeviceCalls, EachDeviceAnswersInTheOrderItsCallsCameWhileTheOthersGoOn) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  test::FullListener silent;  // a printer switched off behind a switch
  test::TcpSink printer;
  auto log = std::make_shared<Log>();
  std::unique_ptr<Watch> watch;

  const int code = run_loop([&](const shell::App& app) {
    const auto call = [&](const char* name, const char* command, Json args) {
      invoke(app, log, name, command, std::move(args));
    };
    call("silent 1", "print_raw", Json{{"target", network(silent.port())}, {"data", {27, 64}}});
    // A relay on the printer's address is the same device, and so is the address spelled otherwise.
    call("silent gate", "open_gate", gate_at(silent.port()));
    call("gate", "open_gate", gate_at(printer.port()));
    call("bad", "print_raw", Json{{"target", network(printer.port())}, {"data", {1, 256}}});
    call("ticket", "print_thermal",
         Json{{"request", {{"target", network(printer.port())}, {"lines", {{{"text", "Gracias"}}}}}}});
    call("silent 2", "print_raw",
         Json{{"target", {{"kind", "network"}, {"host", "127.1"}, {"port", silent.port()}}},
              {"data", {27, 64}}});
    call("raw", "print_raw", Json{{"target", network(printer.port())}, {"data", {1, 2, 3}}});
    call("list", "list_printers", Json::object());
    call("info", "get_system_info", Json::object());
    watch.reset(new Watch{app, log, 9});
    g_timeout_add(50, Watch::tick, watch.get());
  });
  ASSERT_EQ(code, kScenarioDone) << "the calls did not all answer";

  const auto answers = log->copy();
  ASSERT_EQ(answers.size(), 9u);
  const std::string destination = "127.0.0.1:" + std::to_string(printer.port());
  const Answer expected[] = {
      // The argument error reaches no device and the fixed record waits for none: both in place.
      {"bad", false, "invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8",
       true},
      {"info", true, R"({"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"})", true},
      {"gate", true, "\"Puerta abierta en " + destination + "\"", false},
      {"ticket", true, "\"Impresion enviada a " + destination + "\"", false},
      {"raw", true, "\"Datos enviados a " + destination + "\"", false},
      {"silent 1", false, timed_out("127.0.0.1", silent.port()), false},
      {"silent gate", false, timed_out("127.0.0.1", silent.port()), false},
      {"silent 2", false, timed_out("127.1", silent.port()), false},
  };
  for (const auto& e : expected) {
    const Answer got = find(answers, e.call).answer;
    EXPECT_EQ(got.ok, e.ok) << e.call;
    EXPECT_EQ(got.text, e.text) << e.call;
    EXPECT_EQ(got.on_main, e.on_main) << e.call;
  }
  // Each device's calls answered in the order they came.
  for (const auto& device : {std::vector<std::string>{"gate", "ticket", "raw"},
                             std::vector<std::string>{"silent 1", "silent gate", "silent 2"}})
    for (std::size_t i = 1; i < device.size(); ++i)
      EXPECT_LT(find(answers, device[i - 1]).index, find(answers, device[i]).index) << device[i];
  // The printer that answers, and the listing, did not wait for the silent one.
  EXPECT_LT(find(answers, "raw").index, find(answers, "silent 1").index);
  const Answer list = find(answers, "list").answer;
  EXPECT_TRUE(list.ok && list.text.starts_with("[")) << list.text;
  EXPECT_FALSE(list.on_main);
  EXPECT_LT(find(answers, "list").index, find(answers, "silent 1").index);
  // The silent printer took one call at a time, each for its whole wait.
  EXPECT_GE(find(answers, "silent gate").answer.at - find(answers, "silent 1").answer.at, 2500ms);
  EXPECT_GE(find(answers, "silent 2").answer.at - find(answers, "silent gate").answer.at, 2500ms);
  // The loop went on turning through the silent printer's 3 s (some 60 turns of its timer).
  EXPECT_GE(find(answers, "silent 1").answer.turn, 10);
  // The printer that answers was reached in the order its calls came.
  EXPECT_EQ(printer.connection(0), (std::vector<std::uint8_t>{0xA0}));
  ASSERT_TRUE(printer.connection(1).has_value());
  EXPECT_EQ(printer.connection(2), (std::vector<std::uint8_t>{1, 2, 3}));
}

// More silent printers than there are threads for devices: a relay's call waits for the first turn
// of the threads, not for every silent printer, and no more threads start.
TEST(DeviceCalls, SilentDevicesBeyondTheThreadsHoldAnotherDeviceForOneTurn) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  const std::size_t count = shell::kKeyedThreads + 2;
  std::vector<std::unique_ptr<test::FullListener>> silent;
  for (std::size_t i = 0; i < count; ++i) silent.push_back(std::make_unique<test::FullListener>());
  test::TcpSink relay;
  auto log = std::make_shared<Log>();
  std::unique_ptr<Watch> watch;

  const int code = run_loop([&](const shell::App& app) {
    for (std::size_t i = 0; i < count; ++i)
      invoke(app, log, "silent " + std::to_string(i), "print_raw",
             Json{{"target", network(silent[i]->port())}, {"data", {27, 64}}});
    invoke(app, log, "gate", "open_gate", gate_at(relay.port()));
    watch.reset(new Watch{app, log, count + 1});
    g_timeout_add(50, Watch::tick, watch.get());
  });
  ASSERT_EQ(code, kScenarioDone) << "the calls did not all answer";

  const auto answers = log->copy();
  const Answer gate = find(answers, "gate").answer;
  EXPECT_EQ(gate.text, "\"Puerta abierta en 127.0.0.1:" + std::to_string(relay.port()) + "\"");
  for (std::size_t i = 0; i < count; ++i) {
    const Answer a = find(answers, "silent " + std::to_string(i)).answer;
    EXPECT_EQ(a.text, timed_out("127.0.0.1", silent[i]->port())) << i;
    // The printers that waited for a thread answer a turn later than the relay.
    if (i >= shell::kKeyedThreads) {
      EXPECT_LT(gate.at, a.at) << i;
    }
  }
  EXPECT_EQ(relay.connection(0), (std::vector<std::uint8_t>{0xA0}));
  EXPECT_EQ(shell::KeyedRuntime::shared().threads(), shell::kKeyedThreads);
}

// A relay on a serial port holds the port while it keeps its pulse: a ticket to the same port,
// named by its real path, waits for it, and a ticket to another port does not.
TEST(DeviceCalls, ASerialPortHoldsItsCallsUnderAnySpellingAndNoOtherPort) {
  test::VirtualDisplay x;
  ASSERT_TRUE(x.ok());
  test::PtyPair port;
  test::PtyPair other;
  const std::string real = std::filesystem::canonical(port.a()).string();
  ASSERT_NE(real, port.a());
  auto log = std::make_shared<Log>();
  std::unique_ptr<Watch> watch;

  const int code = run_loop([&](const shell::App& app) {
    invoke(app, log, "gate", "open_gate",
           Json{{"target",
                 {{"transport", "serial"}, {"port", port.a()}, {"pulseMs", 2000}, {"payload", "A5"}}}});
    invoke(app, log, "ticket", "print_raw",
           Json{{"target", {{"kind", "serial"}, {"port", real}}}, {"data", {0x42}}});
    invoke(app, log, "other", "print_raw",
           Json{{"target", {{"kind", "serial"}, {"port", other.a()}}}, {"data", {0x43}}});
    watch.reset(new Watch{app, log, 3});
    g_timeout_add(50, Watch::tick, watch.get());
  });
  ASSERT_EQ(code, kScenarioDone) << "the calls did not all answer";

  const auto answers = log->copy();
  const auto gate = find(answers, "gate");
  const auto ticket = find(answers, "ticket");
  const auto sent = find(answers, "other");
  EXPECT_EQ(gate.answer.text, "\"Puerta abierta por " + port.a() + "\"");
  EXPECT_EQ(ticket.answer.text, "\"Datos enviados a " + real + "\"");
  EXPECT_EQ(sent.answer.text, "\"Datos enviados a " + other.a() + "\"");
  EXPECT_LT(sent.index, gate.index);
  EXPECT_LT(gate.index, ticket.index);
  EXPECT_EQ(port.read_b(2), (std::vector<std::uint8_t>{0xA5, 0x42}));
  EXPECT_EQ(other.read_b(1), (std::vector<std::uint8_t>{0x43}));
}

// One printing call reaches the printer; then the silent printer holds its device while four more
// calls to it wait behind it (a relay on its address among them), and the loop ends. Answers whether
// the loop ended before the silent printer's wait did (at the loop's end only the first call, or
// calls dropped unrun, had answered).
bool quit_while_devices_wait(const std::shared_ptr<Log>& log, std::uint16_t silent, std::uint16_t printer) {
  std::unique_ptr<Watch> watch;
  const int code = run_loop([&](const shell::App& app) {
    invoke(app, log, "first", "open_gate", gate_at(printer));
    invoke(app, log, "silent", "print_raw", Json{{"target", network(silent)}, {"data", {27, 64}}});
    for (const char* name : {"behind-1", "behind-2", "behind-3"})
      invoke(app, log, name, "print_raw", Json{{"target", network(silent)}, {"data", {1, 2, 3}}});
    invoke(app, log, "behind-gate", "open_gate", gate_at(silent));
    // Ends the loop once the first call has answered, while the silent printer holds its call.
    watch.reset(new Watch{app, log, 1});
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
  // Every call answers once: the one the silent printer holds in its time (or dropped, had the loop
  // ended before a thread took it), the ones behind it dropped unrun.
  log->wait_for(6, test::kEventLimit);
  const auto answers = log->copy();
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0].call, "first");
  EXPECT_EQ(answers[0].text, "\"Puerta abierta en 127.0.0.1:" + std::to_string(printer.port()) + "\"");
  const auto held = find(answers, "silent").answer;
  EXPECT_TRUE(held.text == timed_out("127.0.0.1", silent.port()) || held.text == dropped("print_raw"))
      << held.text;
  for (const char* name : {"behind-1", "behind-2", "behind-3", "behind-gate"}) {
    const auto a = find(answers, name).answer;
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text, dropped(std::string(name) == "behind-gate" ? "open_gate" : "print_raw")) << name;
  }
  // Only the first call reached the printer.
  EXPECT_EQ(printer.connections_so_far(), std::vector<std::vector<std::uint8_t>>{{0xA0}});
}

// The process ends, and ends well, while a thread for devices still waits on the silent printer.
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
  // Kept past the test's end: a thread for devices still waits on it while the process ends.
  auto* silent = new test::FullListener;
  test::TcpSink printer;
  EXPECT_TRUE(quit_while_devices_wait(std::make_shared<Log>(), silent->port(), printer.port()));
}

}  // namespace
}  // namespace kurlo::app
