#include "support/https_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/unique_fd.hpp"

namespace kurlo::test {
namespace {

// Making the test CA the first time takes a few seconds.
constexpr auto kStartTimeout = std::chrono::seconds(60);

[[noreturn]] void raise(const std::string& what) { throw std::runtime_error("https fixture: " + what); }

// Reads the first line, waiting no longer than the deadline.
std::string read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) raise("no port line from the server");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raise("the server ended before printing its port");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

HttpsServer::HttpsServer(const Json& routes) {
  // Not in $TMPDIR: tests point it at folders whose contents they check.
  char tmpl[] = "/tmp/kurlo-https-XXXXXX";
  if (!::mkdtemp(tmpl)) raise("cannot make a temporary folder");
  dir_ = tmpl;
  const std::string script = std::string(KURLO_SOURCE_DIR) + "/tests/support/https_fixture.py";
  const std::string log = (dir_ / "requests.jsonl").string();
  // The system interpreter that scripts/setup installs; a version-manager shim in PATH costs a
  // second per start.
  const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  const std::string routes_file = (dir_ / "routes.json").string();
  {
    std::ofstream f(routes_file);
    f << routes.dump();
    if (!f.flush()) {
      std::filesystem::remove_all(dir_);
      raise("cannot write the route table");
    }
  }
  std::vector<std::string> args = {python, script, "--routes", routes_file, "--log", log, "--lifeline"};
  // The server removes the folder when the lifeline closes, should this process be killed.
  args.insert(args.end(), {"--folder", dir_.string()});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    std::filesystem::remove_all(dir_);
    raise("pipe");
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    std::filesystem::remove_all(dir_);
    raise("pipe");
  }
  lifeline_ = in[1];
  UniqueFd from_child(out[0]);
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[1]);
    std::filesystem::remove_all(dir_);
    raise("fork");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on. Standard input is the lifeline: the server ends
    // when the test process does and the pipe closes.
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  try {
    auto line = read_line(from_child.get(), std::chrono::steady_clock::now() + kStartTimeout);
    int port = std::atoi(line.c_str());
    if (port <= 0 || port > 65535) raise("bad port line: " + line);
    port_ = static_cast<std::uint16_t>(port);
  } catch (...) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(lifeline_);
    pid_ = -1;
    std::filesystem::remove_all(dir_);
    throw;
  }
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (lifeline_ >= 0) ::close(lifeline_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string HttpsServer::base_url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<Json> HttpsServer::requests() const {
  std::vector<Json> out;
  std::ifstream f(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace kurlo::test
