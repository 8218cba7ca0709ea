// Byte streams as spaced upper-case hex ("1B 40 0A"), for readable expectations.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kurlo::test {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts any spacing; "1b40" and "1B 40" are the same.
std::vector<std::uint8_t> from_hex(std::string_view hex);

}  // namespace kurlo::test
