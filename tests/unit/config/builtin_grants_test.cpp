// The built-in commands that the framework serves are exactly the ones the compiled grants admit:
// every granted one answers, and none is served that no grant names.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "config/permission_table.hpp"
#include "shell/builtins.hpp"

namespace kurlo::config {
namespace {

TEST(BuiltinGrants, TheFrameworkServesExactlyTheGrantedBuiltInCommands) {
  std::set<std::string> granted;
  for (const auto& grant : permission_state().grants)
    if (grant.command.starts_with(shell::kBuiltinPrefix)) granted.emplace(grant.command);
  std::set<std::string> served;
  for (const auto& [name, command] : shell::builtin_commands()) served.insert(name);
  EXPECT_EQ(granted.size(), 93u);
  EXPECT_EQ(served, granted);
}

}  // namespace
}  // namespace kurlo::config
