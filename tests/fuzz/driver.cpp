/*
 * Replays each given seed through the target once, then until the deadline repeatedly picks a
 * random seed, applies one to eight random edits at or after the fixed prefix and runs the result.
 * The same -seed value gives the same choices.
 */
#include "driver.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace kurlo::fuzz {

int run_driver(int argc, char** argv, const DriverOptions& options, TestOneInput one) {
  double seconds = 0;
  unsigned seed = 1;
  std::vector<std::string> seeds;
  auto load = [&](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // "-max_total_time=" is 16 characters and "-seed=" is 6, so substr keeps only the value; a
    // value that is not a number makes stod or stoul throw.
    if (a.starts_with("-max_total_time=")) {
      seconds = std::stod(std::string(a.substr(16)));
    } else if (a.starts_with("-seed=")) {
      seed = static_cast<unsigned>(std::stoul(std::string(a.substr(6))));
    } else if (std::filesystem::is_directory(a)) {
      for (const auto& e : std::filesystem::directory_iterator(a)) load(e.path());
    } else {
      load(std::string(a));
    }
  }
  auto run = [&](const std::string& s) { one(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  for (const auto& s : seeds) run(s);
  // The fallback joins only after the replay, so it is mutated but never run unchanged.
  if (seeds.empty()) seeds.push_back(options.fallback_seed);

  const std::size_t keep = options.fixed_prefix;
  std::mt19937 rng(seed);
  // Without -max_total_time, seconds stays 0 and the deadline has already passed, so only the
  // replay runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string input = seeds[rng() % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // A place at or after the fixed prefix; the end of the input when it is no longer.
      const std::size_t at = input.size() <= keep ? input.size() : keep + rng() % (input.size() - keep + 1);
      switch (rng() % 5) {
        case 0:
          if (at < input.size()) input[at] = static_cast<char>(rng());
          break;
        case 1:
          if (at < input.size()) input.erase(at, 1 + rng() % 16);
          break;
        case 2:
          if (!options.tokens.empty()) input.insert(at, options.tokens[rng() % options.tokens.size()]);
          break;
        case 3:
          input.insert(at, 1, static_cast<char>(rng()));
          break;
        default: {
          const auto& other = seeds[rng() % seeds.size()];
          if (other.size() > keep) {
            // The splice starts past the other seed's prefix; substr stops the 1 to 64 bytes at
            // its end.
            const std::size_t from = keep + rng() % (other.size() - keep);
            input.insert(at, other.substr(from, 1 + rng() % 64));
          }
        }
      }
    }
    run(input);
    ++runs;
  }
  std::printf("%s: %zu seeds, %lu mutated runs\n", options.name, seeds.size(), runs);
  return 0;
}

}  // namespace kurlo::fuzz
