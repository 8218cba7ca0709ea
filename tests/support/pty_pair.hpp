// A pair of linked pseudo-terminals made by socat: bytes written to one end come out of the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/timing.hpp"

namespace kurlo::test {

class PtyPair {
 public:
  // Starts socat; both ends stay open in this object so that socat keeps running while the code
  // under test opens and closes end a.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // Paths of the two ends (symbolic links to /dev/pts/N).
  std::string a() const { return (dir_ / "a").string(); }
  std::string b() const { return (dir_ / "b").string(); }

  // Reads from end b until `count` bytes came or the time-out passed.
  std::vector<std::uint8_t> read_b(std::size_t count, std::chrono::milliseconds timeout = kEventLimit);
  // Reads from end b all that was written to end a before this call: a mark that this object writes
  // to end a now comes out after it.
  std::vector<std::uint8_t> read_b_so_far();

  // Line settings of end a, as the last program that configured it left them.
  std::uint32_t output_baud_a() const;
  bool raw_8n1_a() const;

 private:
  std::filesystem::path dir_;
  ChildProcess socat_;
  int fd_a_ = -1;
  int fd_b_ = -1;
};

}  // namespace kurlo::test
