// A program's output as the lines it wrote.
#pragma once

#include <string>
#include <vector>

namespace kurlo::test {

// The lines of `text`, each without its "\n"; a last line without one is left out (not yet whole).
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

}  // namespace kurlo::test
