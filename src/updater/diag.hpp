// Standard-error lines of the update work that has no caller to answer.
#pragma once

#include <cstdio>
#include <string>

namespace kurlo::updater::detail {

// One line, written in one piece so lines of other threads do not interleave.
inline void diag(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kurlo::updater::detail
