// Fuzz target for the bridge boundary: a command name and the JSON text of its arguments, handed to
// the framework exactly as a page call arrives, for every command that needs no window and reaches
// nothing outside the process (the built-in groups without tray icons and the opener, and the
// shell's own queries). Every call must be answered once, synchronously, and nothing may escape.
// The first byte picks the command; the rest is the argument text.
//
// The entry point is libFuzzer's; without libFuzzer, main() below replays the files it is given
// and then mutates them at random until a time limit.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.hpp"
#include "config/config.hpp"
#include "driver.hpp"
#include "shell/app_inner.hpp"
#include "shell/builtins.hpp"
#include "shell/main_loop.hpp"
#include "shell/page_call.hpp"

namespace {

using namespace kurlo;

constexpr std::string_view kOwnCommands[] = {"get_system_info", "get_shell_capabilities",
                                             "get_update_status"};
// Groups whose commands act on the process's own state or on windows, of which there are none here.
constexpr std::string_view kGroups[] = {"app|",  "event|",     "image|",   "menu|",
                                        "path|", "resources|", "webview|", "window|"};

struct Target {
  std::shared_ptr<shell::AppInner> app;
  std::vector<std::string> commands;
};

Target& target() {
  static Target t = [] {
    shell::mark_main_thread();
    Target out;
    out.app = std::make_shared<shell::AppInner>();
    out.app->context.config = config::app_config();
    out.app->context.package = config::package_info();
    out.app->handler = [](shell::Call& call) {
      for (auto name : kOwnCommands)
        if (call.command == name) return app::invoke_handler(call);
      return false;
    };
    for (auto name : kOwnCommands) out.commands.emplace_back(name);
    for (const auto& [name, body] : shell::builtin_commands())
      for (auto group : kGroups)
        if (std::string_view(name).substr(shell::kBuiltinPrefix.size()).starts_with(group))
          out.commands.push_back(name);
    return out;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Target& t = target();
  const std::string& command = t.commands[data[0] % t.commands.size()];
  const std::string_view json(reinterpret_cast<const char*>(data + 1), size - 1);

  auto channel = std::make_shared<shell::Resolver::Channel>();
  channel->command = command;
  int answers = 0;
  channel->send = [&answers](bool, std::string) { ++answers; };
  shell::Resolver resolver(channel);
  shell::dispatch_call(*t.app, command, "main", "kurlo://pos.localhost/index.html", false, json, {},
                       resolver);
  if (answers != 1) {
    std::fprintf(stderr, "%s was answered %d times\n", command.c_str(), answers);
    std::abort();
  }
  // What the calls made stays within one page's budget; start over now and then all the same.
  static unsigned runs = 0;
  if (++runs % 256 == 0) shell::release_builtin_resources(*t.app);
  return 0;
}

#ifndef KURLO_LIBFUZZER
int main(int argc, char** argv) {
  // Argument names and values of the commands, then JSON's own pieces.
  static constexpr std::string_view kTokens[] = {"\"rid\"",
                                                 "\"items\"",
                                                 "\"kind\"",
                                                 "\"Submenu\"",
                                                 "\"Menu\"",
                                                 "\"Check\"",
                                                 "\"Icon\"",
                                                 "\"text\"",
                                                 "\"accelerator\"",
                                                 "\"F99999999999\"",
                                                 "\"Ctrl++\"",
                                                 "\"path\"",
                                                 "\"/dev/zero\"",
                                                 "\"/dev/ptmx\"",
                                                 "\"rgba\"",
                                                 "\"width\"",
                                                 "\"height\"",
                                                 "\"bytes\"",
                                                 "\"event\"",
                                                 "\"payload\"",
                                                 "\"label\"",
                                                 "\"position\"",
                                                 "\"paths\"",
                                                 "\"directory\"",
                                                 "\"icon\"",
                                                 "[[[[[[[[",
                                                 "]]]]]]]]",
                                                 "{\"a\":{\"a\":{\"a\":",
                                                 "}}}",
                                                 "4294967296",
                                                 "1e308",
                                                 "-1e308",
                                                 "4096",
                                                 "1",
                                                 "0",
                                                 "-1",
                                                 "null",
                                                 "false",
                                                 "true",
                                                 ":",
                                                 ",",
                                                 "]",
                                                 "[",
                                                 "}",
                                                 "{",
                                                 "\""};
  return kurlo::fuzz::run_driver(argc, argv, {"fuzz_bridge", "\x01{}", kTokens, 0}, LLVMFuzzerTestOneInput);
}
#endif
