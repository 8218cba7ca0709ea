// send_tcp with a resolver that never answers: a DNS server on a loopback address that takes every
// query and answers none, named by a private resolv.conf in a mount namespace of the child
// process's own (the machine's resolver configuration is never touched). The lookup ends at the
// connect deadline, and the lookups it leaves running are bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "printer/printer.hpp"
#include "support/process.hpp"
#include "support/tcp_loopback.hpp"
#include "support/timing.hpp"

namespace kurlo::printer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildVariable = "KURLO_NAME_LOOKUP_CHILD";
const std::vector<std::uint8_t> kPulse = {0x1B, 0x70, 0x00};

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

std::string timed_out(const std::string& host) {
  return "No se pudo resolver " + host + ":9100: Connection timed out";
}
std::string over_the_limit(const std::string& host) {
  return "No se pudo resolver " + host +
         ":9100: name lookup limit reached: " + std::to_string(kMaxRunningLookups) +
         " earlier lookups are still waiting for the resolver's answer";
}

// Takes every query on port 53 of a loopback address of this test's own (tests run side by side)
// and answers none.
class SilentResolver {
 public:
  SilentResolver()
      : address_("127.77." + std::to_string((getpid() >> 7) & 255) + "." +
                 std::to_string((getpid() & 127) + 1)),
        fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    if (fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fd_.reset();
  }
  bool ok() const { return static_cast<bool>(fd_); }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  UniqueFd fd_;
};

// Runs the child scenario `scenario` with a resolver configuration that names only the resolver at
// `address` and waits `timeout` seconds for each of its answers; answers the exit status and output.
std::pair<int, std::string> run_child(const std::string& scenario, const std::string& address, int timeout) {
  const fs::path dir =
      fs::temp_directory_path() / ("kurlo-lookup-" + std::to_string(getpid()) + "-" + scenario);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "resolv.conf") << "nameserver " << address << "\noptions timeout:" << timeout
                                     << " attempts:1\n";
  std::ofstream(dir / "nsswitch.conf") << "hosts: files dns\n";
  // The files are replaced for the child alone.
  auto result = test::run_test_child(
      "/proc/self/exe", "TcpNameLookupChild." + scenario, {std::string(kChildVariable) + "=1"}, [&] {
        return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
               mount((dir / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) == 0;
      });
  fs::remove_all(dir);
  return result;
}

class SendTcpNameLookup : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a DNS server on port 53 and a mount namespace";
    if (!fs::exists("/etc/resolv.conf") || !fs::exists("/etc/nsswitch.conf"))
      GTEST_SKIP() << "this machine has no resolver configuration to stand in for";
    ASSERT_TRUE(resolver_.ok()) << "cannot listen on " << resolver_.address() << ":53";
  }
  void expect_passed(const std::string& scenario, int timeout) {
    auto [code, out] = run_child(scenario, resolver_.address(), timeout);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }

 private:
  SilentResolver resolver_;
};

TEST_F(SendTcpNameLookup, AResolverThatNeverAnswersEndsAtTheConnectDeadline) {
  expect_passed("NeverAnswered", 30);
}

TEST_F(SendTcpNameLookup, LookupsLeftRunningAreBoundedAndAddressesStillWork) {
  expect_passed("LeftRunning", 30);
}

TEST_F(SendTcpNameLookup, ALookupThatEndsGivesItsPlaceBack) { expect_passed("PlaceGivenBack", 5); }

// The scenarios, each in a child process with the silent resolver.

TEST(TcpNameLookupChild, NeverAnswered) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of SendTcpNameLookup";
  const std::string host = "impresora.caja-sin-respuesta.test";
  const test::Stopwatch watch;
  auto sent = send_tcp(host, 9100, kPulse);
  const auto lap = watch.lap();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), timed_out(host));
  // The resolver would have held it 30 s.
  EXPECT_GE(lap.took, 2900ms) << lap;
  EXPECT_LT(lap.own(), 10s) << lap;
  // The commands pass the transport's text on.
  auto printed = print_raw_body({PrinterTarget::Network{"cocina.caja-sin-respuesta.test", 9100}}, kPulse);
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error(), timed_out("cocina.caja-sin-respuesta.test"));
}

// Starts `count` sends to names of their own at once; answers their texts.
std::vector<std::string> sends_at_once(int count, const std::string& prefix) {
  std::vector<std::future<Status>> sends;
  for (int i = 0; i < count; ++i)
    sends.push_back(std::async(std::launch::async, [=] {
      return send_tcp(prefix + std::to_string(i) + ".caja-sin-respuesta.test", 9100, kPulse);
    }));
  std::vector<std::string> out;
  for (auto& s : sends) {
    auto r = s.get();
    out.push_back(r ? "sent" : r.error());
  }
  return out;
}

TEST(TcpNameLookupChild, LeftRunning) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of SendTcpNameLookup";
  const auto texts = sends_at_once(static_cast<int>(kMaxRunningLookups), "caja");
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(texts[i], timed_out("caja" + std::to_string(i) + ".caja-sin-respuesta.test"));
  // Their lookups still wait for the resolver: one more is refused at once.
  const test::Stopwatch watch;
  auto refused = send_tcp("otra.caja-sin-respuesta.test", 9100, kPulse);
  const auto lap = watch.lap();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), over_the_limit("otra.caja-sin-respuesta.test"));
  EXPECT_LT(lap.own(), 2900ms) << lap;
  // An address needs no lookup.
  test::TcpSink sink;
  ASSERT_TRUE(send_tcp("127.0.0.1", sink.port(), kPulse));
  EXPECT_EQ(sink.connection(0), kPulse);
}

TEST(TcpNameLookupChild, PlaceGivenBack) {
  if (!in_child()) GTEST_SKIP() << "runs as a child of SendTcpNameLookup";
  sends_at_once(static_cast<int>(kMaxRunningLookups), "caja");
  auto refused = send_tcp("otra.caja-sin-respuesta.test", 9100, kPulse);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error(), over_the_limit("otra.caja-sin-respuesta.test"));
  // The resolver gives up on each lookup after its own time-out, a few seconds later; then a call
  // gets a lookup of its own again.
  std::string last;
  const auto deadline = Clock::now() + 120s;
  do {
    std::this_thread::sleep_for(250ms);
    auto again = send_tcp("otra.caja-sin-respuesta.test", 9100, kPulse);
    ASSERT_FALSE(again);
    last = again.error();
  } while (last == over_the_limit("otra.caja-sin-respuesta.test") && Clock::now() < deadline);
  EXPECT_EQ(last, timed_out("otra.caja-sin-respuesta.test"));
}

}  // namespace
}  // namespace kurlo::printer
