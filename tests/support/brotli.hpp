// Compressing test pages the way the embedded asset table stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kurlo::test {

std::vector<std::uint8_t> brotli(const std::string& text);

}  // namespace kurlo::test
