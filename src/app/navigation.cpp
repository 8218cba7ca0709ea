/*
 * Checks outside links before opening them, and sends the main window back to the pairing page
 * when the terminal is unpaired. open_external_body only binds the shell's default opener to
 * open_external_with, which holds every accept and refuse rule, so the rules run the same with any
 * Opener. forget_tenant_body closes both role windows first, then builds the pairing address from
 * the local origin root and navigates window "main" there.
 */
#include "app/navigation.hpp"

#include "app/messages.hpp"
#include "common/url.hpp"
#include "config/config.hpp"
#include "customer_display/messages.hpp"
#include "customer_display/role_windows.hpp"
#include "shell/opener.hpp"

namespace kurlo::app {

Result<Json> open_external_with(const std::string& url, const Opener& open) {
  auto parsed = Url::parse(url);
  // An unparsable text, any scheme but https, and an https address with no host or an empty host
  // all get the same fixed refusal, with no detail.
  if (!parsed || parsed->scheme() != "https" || !parsed->host() || parsed->host()->empty())
    return fail(std::string(msg::LINK_NOT_OPENED));
  // The handler gets the normalised address, never the text the page sent.
  if (auto opened = open(parsed->href()); !opened) return fail(msg::link_not_opened(opened.error()));
  return Json(nullptr);
}

Result<Json> open_external_body(const shell::App& app, const std::string& url) {
  return open_external_with(url, [&app](const std::string& href) { return shell::open_default(app, href); });
}

Result<Json> forget_tenant_body(const shell::App& app) {
  // The screens stay closed whatever happens below; the watchdog reopens them on the new address.
  display::close_role_window(app, display::Role::customer);
  display::close_role_window(app, display::Role::menu);

  auto root = Url::parse(config::kLocalOriginRoot);
  if (!root) return fail(std::string(msg::PAIRING_PAGE_UNRESOLVED));
  // The fragment goes on the parsed root's href, not on the raw constant, so the root's
  // normalisation carries over.
  auto target = Url::parse(root->href() + "#olvidar");
  if (!target) return fail(msg::pairing_address_invalid(target.error()));

  auto main = app.window("main");
  if (!main) return fail(std::string(display::msg::kMainWindowNotOpen));
  if (auto navigated = main->navigate(target->href()); !navigated)
    return fail(msg::back_to_pairing_failed(navigated.error()));
  return Json(nullptr);
}

}  // namespace kurlo::app
