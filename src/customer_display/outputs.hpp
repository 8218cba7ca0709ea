// The display configuration: which role screens the shell shows and on which monitor.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"

namespace kurlo::display {

enum class Role { customer, menu };

inline constexpr Role kRoles[] = {Role::customer, Role::menu};

// "customer" or "menu": the JSON text, the window label and the text of the "-twice" code.
std::string_view role_text(Role role);

struct Output {
  Role role = Role::customer;
  // A monitor key, compared byte for byte; absent means "any free monitor".
  std::optional<std::string> monitor_id;
  bool operator==(const Output&) const = default;
};

Status read_value(const Json& j, Role& out);
Status read_value(const Json& j, Output& out);

// Success, or the first conflict as the code the page receives.
Status validate_outputs(const std::vector<Output>& outputs);

// The process-wide configuration, in memory only. Replaced whole by the display commands and
// copied by each pass that applies it; the lock covers only the copy and the swap.
class DisplayOutputs {
 public:
  std::vector<Output> copy() const;
  void replace(std::vector<Output> outputs);

 private:
  mutable std::mutex mutex_;
  std::vector<Output> outputs_;
};

DisplayOutputs& display_outputs();

}  // namespace kurlo::display
