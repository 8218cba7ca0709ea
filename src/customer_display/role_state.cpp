/*
 * Holds the fixed label, title and page path of each role window, and the lock-guarded record of
 * the monitor key each open role window was built on.
 */
#include "customer_display/messages.hpp"
#include "customer_display/role_windows.hpp"

namespace kurlo::display {

const RoleWindow& role_window(Role role) {
  static const RoleWindow customer{"customer", msg::kCustomerTitle, "/pantalla-cliente"};
  static const RoleWindow menu{"menu", msg::kMenuTitle, "/pantalla-cliente?output=menu"};
  return role == Role::customer ? customer : menu;
}

std::optional<std::string> RoleWindowKeys::get(Role role) const {
  std::lock_guard lock(mutex_);
  // Before the first set there is no map at all, and the answer is the same as for an unrecorded
  // role.
  if (!keys_) return std::nullopt;
  auto it = keys_->find(role);
  if (it == keys_->end()) return std::nullopt;
  return it->second;
}

void RoleWindowKeys::set(Role role, std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  if (!keys_) keys_.emplace();
  // A nullopt forgets the role rather than storing an empty key.
  if (key)
    (*keys_)[role] = std::move(*key);
  else
    keys_->erase(role);
}

RoleWindowKeys& role_window_keys() {
  static RoleWindowKeys keys;
  return keys;
}

void update_role_state(Role role, std::optional<std::string> key) {
  role_window_keys().set(role, std::move(key));
}

}  // namespace kurlo::display
