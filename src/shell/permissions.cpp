/*
 * Compiles the grant and deny tables of a PermissionState into a shared, read-only form, then
 * answers per-call and per-page checks against it. build runs compile_table on both tables, which
 * checks key order and compiles each remote entry's URL pattern and each label glob; any failure
 * aborts the whole build. resolve finds the command by binary search, refuses the call if any deny
 * entry matches the origin, and otherwise returns the grant entries that match. admits_page scans
 * every grant of every command. The two make_ functions wrap one checker into a callable that owns
 * it.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "common/url.hpp"
#include "shell/url_pattern.hpp"

namespace kurlo::shell {

// Keys and grants are views into the state's data, so that data must outlive the checker; the
// patterns and globs are compiled once, here.
struct PermissionChecker::Compiled {
  struct Entry {
    GrantEntry grant;
    // Empty for local grants, which are never matched against an address.
    std::optional<UrlPattern> pattern;
    std::vector<LabelGlob> windows;
    std::vector<LabelGlob> webviews;
  };
  struct Command {
    std::string_view key;
    std::vector<Entry> entries;
  };
  // Both ordered by key.
  std::vector<Command> grants;
  std::vector<Command> denied;
};

namespace {

using Compiled = PermissionChecker::Compiled;

Result<std::vector<Compiled::Command>> compile_table(std::span<const CommandGrants> table,
                                                     std::string_view name) {
  std::vector<Compiled::Command> out;
  out.reserve(table.size());
  for (const auto& command : table) {
    // Keys must strictly increase, so a duplicate fails as well as disorder; find's binary search
    // relies on this. For example, "a", "b", "b" fails at the second "b".
    if (!out.empty() && !(out.back().key < command.command))
      return fail("tabla de " + std::string(name) + " fuera de orden en " + std::string(command.command));
    Compiled::Command compiled{command.command, {}};
    for (const auto& grant : command.entries) {
      Compiled::Entry entry{grant, std::nullopt, {}, {}};
      if (!grant.local) {
        auto pattern = UrlPattern::compile(grant.url_pattern);
        if (!pattern) return fail(pattern.error());
        entry.pattern = std::move(*pattern);
      }
      // One loop fills both glob lists: each pair couples the grant's label texts with the vector
      // that receives their compiled globs.
      for (auto [labels, globs] :
           {std::pair{grant.windows, &entry.windows}, std::pair{grant.webviews, &entry.webviews}}) {
        for (auto label : labels) {
          auto glob = LabelGlob::compile(label);
          if (!glob) return fail(glob.error());
          globs->push_back(std::move(*glob));
        }
      }
      compiled.entries.push_back(std::move(entry));
    }
    out.push_back(std::move(compiled));
  }
  return out;
}

// Returns null when the command has no row; lower_bound gives the first key not below the one
// sought, so only an equal key counts.
const Compiled::Command* find(const std::vector<Compiled::Command>& table, std::string_view key) {
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const Compiled::Command& c, std::string_view k) { return c.key < k; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

// The remote address, parsed at most once per call and only when a remote entry needs it.
class RemoteAddress {
 public:
  explicit RemoteAddress(const std::string& text) : text_(text) {}
  // A failed parse is remembered too, so later calls return null without parsing again.
  const Url* get() {
    if (!parsed_) {
      parsed_ = true;
      if (auto url = Url::parse(text_)) url_ = std::move(*url);
    }
    return url_ ? &*url_ : nullptr;
  }

 private:
  // Refers to the caller's string; resolve and admits_page pass origin.frame_url, which lives for
  // the whole call.
  const std::string& text_;
  bool parsed_ = false;
  std::optional<Url> url_;
};

// A local grant matches only local origins, and a remote grant only remote ones whose address
// parses and fits the pattern. The window label must then match a web view or window glob, so an
// entry with neither list matches nothing.
bool entry_matches(const Compiled::Entry& entry, const CallOrigin& origin, RemoteAddress& address) {
  if (entry.grant.local) {
    if (!origin.local) return false;
  } else {
    if (origin.local) return false;
    const Url* url = address.get();
    if (!url || !entry.pattern->matches(*url)) return false;
  }
  // Each window holds one web view, labelled like the window.
  auto label_matches = [&](const LabelGlob& g) { return g.matches(origin.window_label); };
  return std::any_of(entry.webviews.begin(), entry.webviews.end(), label_matches) ||
         std::any_of(entry.windows.begin(), entry.windows.end(), label_matches);
}

}  // namespace

Result<PermissionChecker> PermissionChecker::build(const PermissionState& state) {
  // The checker holds a pointer to const, so copies of it share one set of compiled tables.
  auto compiled = std::make_shared<Compiled>();
  auto grants = compile_table(state.grants, "permisos");
  if (!grants) return fail(grants.error());
  auto denied = compile_table(state.denied, "denegaciones");
  if (!denied) return fail(denied.error());
  compiled->grants = std::move(*grants);
  compiled->denied = std::move(*denied);
  PermissionChecker checker;
  checker.compiled_ = std::move(compiled);
  return checker;
}

// Deny wins: one matching deny entry refuses the call even when grants match. Otherwise the
// matching grant entries come back in table order; no row for the command, or no matching entry,
// gives nullopt.
std::optional<std::vector<GrantEntry>> PermissionChecker::resolve(std::string_view command,
                                                                  const CallOrigin& origin) const {
  // Shared by the deny and grant scans, so the address is parsed at most once per call.
  RemoteAddress address(origin.frame_url);
  if (const auto* denied = find(compiled_->denied, command)) {
    for (const auto& entry : denied->entries)
      if (entry_matches(entry, origin, address)) return std::nullopt;
  }
  const auto* granted = find(compiled_->grants, command);
  if (!granted) return std::nullopt;
  std::vector<GrantEntry> kept;
  for (const auto& entry : granted->entries)
    if (entry_matches(entry, origin, address)) kept.push_back(entry.grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

// Deny entries and the command are not consulted: the first matching grant entry of any command is
// enough.
bool PermissionChecker::admits_page(const CallOrigin& origin) const {
  RemoteAddress address(origin.frame_url);
  for (const auto& command : compiled_->grants)
    for (const auto& entry : command.entries)
      if (entry_matches(entry, origin, address)) return true;
  return false;
}

Result<AccessCheck> make_access_check(const PermissionState& state) {
  auto checker = PermissionChecker::build(state);
  if (!checker) return fail(checker.error());
  // The checker is moved into the closure, which keeps the compiled tables alive; only whether
  // some entry admits the call is passed on.
  return AccessCheck([checker = std::move(*checker)](std::string_view command, const CallOrigin& origin) {
    return checker.resolve(command, origin).has_value();
  });
}

Result<PageCheck> make_page_check(const PermissionState& state) {
  auto checker = PermissionChecker::build(state);
  if (!checker) return fail(checker.error());
  return PageCheck(
      [checker = std::move(*checker)](const CallOrigin& origin) { return checker.admits_page(origin); });
}

}  // namespace kurlo::shell
