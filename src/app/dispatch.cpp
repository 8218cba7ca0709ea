#include "app/dispatch.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/arguments.hpp"
#include "app/navigation.hpp"
#include "app/shell_info.hpp"
#include "app/tenant_api.hpp"
#include "customer_display/display.hpp"
#include "gate/gate.hpp"
#include "printer/device_key.hpp"
#include "printer/document/document.hpp"
#include "printer/printer.hpp"
#include "shell/page_call.hpp"
#include "shell/runtime.hpp"
#include "updater/updater.hpp"

namespace kurlo::app {
namespace {

static_assert(kCallLimits[0].argument_bytes >= printer::MAX_PDF_BASE64_LEN * 105 / 100,
              "the largest document the printer takes must fit in a call, line breaks and all");

static_assert(printer::kMaxRunningLookups >= shell::kKeyedThreads,
              "calls to as many named devices as run at once must each find a name lookup");

using Body = Result<Json> (*)(const shell::Call&);

// A text answer becomes a JSON string.
Result<Json> text_answer(Result<std::string> r) {
  if (!r) return fail(std::move(r.error()));
  return Json(std::move(*r));
}

// Reads each argument in turn; the first that fails answers for the call.
#define ARG(var, type, key)             \
  auto var = page_arg<type>(call, key); \
  if (!var) return fail(std::move(var.error()))

// list_printers asks the spooler and the serial ports, no one device: one listing at a time, behind
// no printer.
constexpr std::string_view kPrinterListing = "printer listing";
// A document takes the most memory and a helper process while it is drawn: one at a time, whatever
// its queue.
constexpr std::string_view kDocuments = "documents";

// What a device command does once its arguments are read: it waits on its devices, off the main
// loop, after the calls to any of them that came before it.
struct DeviceWork {
  std::vector<std::string> devices;
  std::function<Result<Json>()> run;
};
// Reads a device command's arguments on the main thread and answers its work.
using Prepare = Result<DeviceWork> (*)(const shell::Call&);

Result<DeviceWork> print_raw(const shell::Call& call) {
  ARG(target, printer::PrinterTarget, "target");
  ARG(data, std::vector<std::uint8_t>, "data");
  return DeviceWork{{printer::device_key(*target)}, [target = std::move(*target), data = std::move(*data)] {
                      return text_answer(printer::print_raw_body(target, data));
                    }};
}

Result<DeviceWork> open_gate(const shell::Call& call) {
  ARG(target, gate::GateTarget, "target");
  std::vector<std::string> devices;
  if (auto device = gate::device_key(*target)) devices.push_back(std::move(*device));
  return DeviceWork{std::move(devices),
                    [target = std::move(*target)] { return text_answer(gate::pulse_gate(target)); }};
}

Result<Json> apply_update(const shell::Call& call) { return updater::apply_update_body(call.app); }

Result<DeviceWork> list_printers(const shell::Call&) {
  return DeviceWork{{std::string(kPrinterListing)}, printer::list_printers_body};
}

Result<DeviceWork> print_thermal(const shell::Call& call) {
  ARG(request, printer::ThermalPrintRequest, "request");
  return DeviceWork{{printer::device_key(request->target)},
                    [request = std::move(*request)] { return text_answer(printer::print_escpos(request)); }};
}

Result<Json> list_monitors(const shell::Call& call) { return display::list_monitors_body(call.app); }

Result<Json> forget_tenant(const shell::Call& call) { return forget_tenant_body(call.app); }

Result<Json> open_external(const shell::Call& call) {
  ARG(url, std::string, "url");
  return open_external_body(call.app, *url);
}

Result<DeviceWork> print_document(const shell::Call& call) {
  ARG(request, printer::DocumentPrintRequest, "request");
  return DeviceWork{
      {printer::device_key(request->target), std::string(kDocuments)}, [request = std::move(*request)] {
        return text_answer(printer::print_document_body(printer::application_folder(), request));
      }};
}

Result<Json> install_update(const shell::Call& call) { return updater::install_update_body(call.app); }

Result<Json> get_system_info(const shell::Call& call) {
  return system_info(call.app.context().package.version);
}

Result<Json> check_for_update(const shell::Call& call) { return updater::check_for_update_body(call.app); }

Result<Json> identify_monitors(const shell::Call& call) { return display::identify_monitors_body(call.app); }

Result<Json> get_update_status(const shell::Call& call) {
  auto state = call.app.try_state<updater::UpdateState>();
  if (!state)
    return fail(invalid_args("state", call.command,
                             "state not managed for field `state` on command `get_update_status`. You must "
                             "call `.manage()` before using this command"));
  return updater::status_snapshot(*state).to_json();
}

Result<Json> set_display_outputs(const shell::Call& call) {
  ARG(outputs, std::vector<display::Output>, "outputs");
  return display::set_display_outputs_body(call.app, *outputs);
}

Result<Json> set_customer_display(const shell::Call& call) {
  ARG(enabled, bool, "enabled");
  return display::set_customer_display_body(call.app, *enabled);
}

Result<Json> redeem_terminal_code(const shell::Call& call) {
  ARG(code, std::string, "code");
  return redeem_terminal_code_body(*code);
}

Result<Json> fetch_terminal_tenant(const shell::Call& call) {
  ARG(kind, std::string, "kind");
  ARG(value, std::string, "value");
  return fetch_terminal_tenant_body(*kind, *value);
}

Result<Json> get_shell_capabilities(const shell::Call&) { return shell_capabilities(); }

#undef ARG

struct Row {
  constexpr Row(CommandInfo i, Body b) : info(i), body(b) {}
  constexpr Row(CommandInfo i, Prepare p) : info(i), prepare(p) {}
  CommandInfo info;
  Body body = nullptr;
  // Arm::Device only.
  Prepare prepare = nullptr;
};

// By name length, then in this order within a length.
constexpr std::array<Row, 19> kCommands{{
    {{"print_raw", Arm::Device}, print_raw},
    {{"open_gate", Arm::Device}, open_gate},
    {{"apply_update", Arm::Async}, apply_update},
    {{"list_printers", Arm::Device}, list_printers},
    {{"print_thermal", Arm::Device}, print_thermal},
    {{"list_monitors", Arm::Async}, list_monitors},
    {{"forget_tenant", Arm::Sync}, forget_tenant},
    {{"open_external", Arm::Sync}, open_external},
    {{"print_document", Arm::Device}, print_document},
    {{"install_update", Arm::Async}, install_update},
    {{"get_system_info", Arm::Sync}, get_system_info},
    {{"check_for_update", Arm::Async}, check_for_update},
    {{"identify_monitors", Arm::Async}, identify_monitors},
    {{"get_update_status", Arm::Sync}, get_update_status},
    {{"set_display_outputs", Arm::Async}, set_display_outputs},
    {{"set_customer_display", Arm::Async}, set_customer_display},
    {{"redeem_terminal_code", Arm::Async}, redeem_terminal_code},
    {{"fetch_terminal_tenant", Arm::Async}, fetch_terminal_tenant},
    {{"get_shell_capabilities", Arm::Sync}, get_shell_capabilities},
}};

const Row* find_row(std::string_view name) {
  for (const auto& row : kCommands)
    if (row.info.name.size() == name.size() && row.info.name == name) return &row;
  return nullptr;
}

void answer(const shell::Resolver& resolver, Result<Json> result) {
  if (result) {
    resolver.resolve(std::move(*result));
  } else {
    resolver.reject(std::move(result.error()));
  }
}

// The arguments are read here, and the page's data let go; the work waits its turn behind the
// calls to its devices that came before it, so each device's calls answer in the order they came.
// An argument error reaches no device and is answered at once.
void queue_device_call(shell::Call& call, Prepare prepare) {
  std::optional<Result<DeviceWork>> work;
  shell::guard_call(call.command, call.resolver, [&] { work = prepare(call); });
  if (!work) return;
  if (!*work) return call.resolver.reject(std::move(work->error()));
  call.app.spawn_in_order(
      std::move((*work)->devices),
      [command = std::move(call.command), resolver = call.resolver, run = std::move((*work)->run)] {
        shell::guard_call(command, resolver, [&] { answer(resolver, run()); });
      });
}

}  // namespace

std::optional<CommandInfo> match_command(std::string_view name) {
  if (const Row* row = find_row(name)) return row->info;
  return std::nullopt;
}

bool invoke_handler(shell::Call& call) {
  const Row* row = find_row(call.command);
  if (!row) return false;
  switch (row->info.arm) {
    case Arm::Sync:
      shell::guard_call(call.command, call.resolver, [&] { answer(call.resolver, row->body(call)); });
      return true;
    case Arm::Device:
      queue_device_call(call, row->prepare);
      return true;
    case Arm::Async:
      break;
  }
  // The task owns the call; nothing is read from it before the task runs, and it is let go of there,
  // also when the task ends before this returns: a page's large arguments take long to free.
  auto owned = std::make_shared<shell::Call>(std::move(call));
  const shell::App app = owned->app;
  app.spawn([owned = std::move(owned), body = row->body] {
    shell::guard_call(owned->command, owned->resolver, [&] { answer(owned->resolver, body(*owned)); });
  });
  return true;
}

}  // namespace kurlo::app
