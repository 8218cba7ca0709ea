// A plain fuzz driver for compilers without libFuzzer: replays the seeds, then mutates them for a
// bounded time (-max_total_time=SECONDS, -seed=N, then seed files or folders).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kurlo::fuzz {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);

struct DriverOptions {
  const char* name;
  // Used when no seed was given.
  std::string fallback_seed;
  // Texts spliced into inputs.
  std::span<const std::string_view> tokens;
  // Leading bytes that mutations leave alone (a target selector, for example).
  std::size_t fixed_prefix = 0;
};

int run_driver(int argc, char** argv, const DriverOptions& options, TestOneInput one);

}  // namespace kurlo::fuzz
