/*
 * Assembles the shell context from the compiled configuration, the package record, the access and
 * page checks built from the permission tables, the given asset table and the default icon. If the
 * tables are invalid, either check fails and a std::runtime_error is thrown.
 */
#include <stdexcept>

#include "config/config.hpp"
#include "config/permission_table.hpp"

namespace kurlo::config {

shell::Context build_context(shell::AssetTable assets) {
  shell::Context context;
  context.config = app_config();
  context.package = package_info();
  auto access = shell::make_access_check(permission_state());
  if (!access) throw std::runtime_error("invalid permission tables: " + access.error());
  context.access = std::move(*access);
  auto admits = shell::make_page_check(permission_state());
  if (!admits) throw std::runtime_error("invalid permission tables: " + admits.error());
  context.admits_page = std::move(*admits);
  context.assets = assets;
  context.default_icon = default_icon();
  return context;
}

}  // namespace kurlo::config
