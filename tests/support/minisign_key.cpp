/*
 * Makes minisign key pairs and signatures for tests by running the minisign command in a child
 * process. The constructor generates a key pair without password in a new folder under /tmp. sign
 * writes the data to a numbered file there, signs it and reads back the signature text. The
 * destructor removes the folder and everything in it. Free functions encode base64 and read and
 * write whole files.
 */
#include "support/minisign_key.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kurlo::test {
namespace {

// The child's standard input and output go to /dev/null while standard error stays. Exit code 127
// after a failed exec makes a missing command show up as a failed run.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // minisign asks nothing for keys without password; keep its chatter out of the test log.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A nonzero exit or a death by signal throws, naming args[1], the mode flag such as -G or -S.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("minisign failed: " + args[1]);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // Same padding as the standard scheme; the two bytes "Ma" encode as "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // trunc replaces any earlier contents. The single check below also catches a file that failed to
  // open.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

MinisignKey::MinisignKey() {
  char tmpl[] = "/tmp/kurlo-minisign-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  pub_ = dir_ / "key.pub";
  sec_ = dir_ / "key.sec";
  // -W makes a key without password, so minisign never prompts on the /dev/null input.
  run({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
}

MinisignKey::~MinisignKey() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string MinisignKey::pubkey_base64() const { return base64_encode(read_file(pub_)); }

std::string MinisignKey::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  // The counter is shared by every key and is atomic, so concurrent calls still get distinct file
  // names.
  static std::atomic<int> counter{0};
  auto file = dir_ / ("data-" + std::to_string(counter++));
  write_file(file, data);
  auto sig = file.string() + ".minisig";
  std::vector<std::string> args = {"minisign",    "-S", "-s", sec_.string(), "-m",
                                   file.string(), "-x", sig,  "-t",          std::string(trusted_comment)};
  // Inserted at index 2, right after -S, giving "minisign -S -l -s ...".
  if (legacy) args.insert(args.begin() + 2, "-l");
  run(args);
  std::string text = read_file(sig);
  std::filesystem::remove(file);
  std::filesystem::remove(sig);
  return text;
}

}  // namespace kurlo::test
