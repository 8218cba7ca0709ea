// The shell-integration plugin's open command: the desktop's default handler opens an address that
// the configured rule accepts.
#include "shell/opener.hpp"

#include <chrono>

#include "shell/builtins/support.hpp"

namespace kurlo::shell::builtins {
namespace {

constexpr std::size_t kShownUrlLength = 200;

Result<Json> open(AppInner& app, Call& call) {
  auto path = arg<std::string>(call, "path");
  if (!path) return fail(path.error());
  auto with = opt_arg<std::string>(call, "with");
  if (!with) return fail(with.error());
  // A page never picks the program that runs.
  if (*with) return fail(std::string(msg::kOpenWithRefused));
  auto rule = open_rule(app.context.config.plugins);
  if (!rule) return fail(std::string(msg::kOpenDisabled));
  if (!rule_accepts(*rule, *path))
    return fail(
        msg::open_refused(path->size() > kShownUrlLength ? path->substr(0, kShownUrlLength) + "…" : *path));
  if (auto checked = check_address(*path); !checked) return fail(checked.error());
  if (auto taken = handler_starts(app.handle()).take(std::chrono::steady_clock::now()); !taken)
    return fail(taken.error());
  if (auto opened = launch_default(*path); !opened) return fail(msg::open_failed(opened.error()));
  return Json(nullptr);
}

}  // namespace

void add_opener(Table& table) { add_group(table, "shell", {{"open", open}}); }

}  // namespace kurlo::shell::builtins
