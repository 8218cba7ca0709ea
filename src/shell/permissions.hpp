// The permission state and the check that admits or refuses every page call.
//
// Manifests declare permissions (each allows or denies commands); capabilities grant permissions to
// windows and page origins. The build resolves both into the grant table below, constant data that
// the check only looks up and matches. Command keys are the shell's own command names and, for the
// framework's built-in commands, "builtin:<group>|<command>".
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "shell/context.hpp"

namespace kurlo::shell {

struct Permission {
  std::string_view identifier;
  // Command names as the manifest's handlers know them.
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

struct PermissionSet {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> permissions;
};

struct Manifest {
  std::string_view key;
  // Identifiers of the default set; none when `has_default_set` is false. Sets of other manifests
  // are named "<manifest key>:<set>".
  bool has_default_set = false;
  std::span<const std::string_view> default_set;
  // Ordered by identifier.
  std::span<const Permission> permissions;
  std::span<const PermissionSet> sets;
};

// One resolved grant of one command.
struct GrantEntry {
  // Local pages, or remote pages whose address the URL pattern accepts.
  bool local = false;
  std::string_view url_pattern;
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct CommandGrants {
  std::string_view command;
  std::span<const GrantEntry> entries;
};

struct PermissionState {
  // Ordered by key.
  std::span<const Manifest> manifests;
  // Ordered by command key in byte order; every list is non-empty.
  std::span<const CommandGrants> grants;
  std::span<const CommandGrants> denied;
  // Set when the program declares permissions for its own commands: they are checked like the
  // built-in ones.
  bool app_permissions = false;
};

// The compiled form of the tables: patterns compiled once, lookups by key.
class PermissionChecker {
 public:
  // Fails when a pattern does not compile or the table is out of order.
  static Result<PermissionChecker> build(const PermissionState& state);
  // The entries that admit the call, or none when it is refused.
  std::optional<std::vector<GrantEntry>> resolve(std::string_view command, const CallOrigin& origin) const;
  // Whether some grant admits that origin in that window, whatever the command.
  bool admits_page(const CallOrigin& origin) const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> compiled_;
};

Result<AccessCheck> make_access_check(const PermissionState& state);
Result<PageCheck> make_page_check(const PermissionState& state);

}  // namespace kurlo::shell
