// The dispatcher as pages meet it: exact name matching, argument errors, and every arm answering
// each call once.
#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include <future>

#include "config/config.hpp"
#include "shell/app_inner.hpp"

namespace kurlo::app {
namespace {

TEST(CommandNames, MatchOnlyTheWholeNameExactly) {
  // The full command set: each name must match and report itself back as the name it matched.
  const char* commands[] = {"print_raw",
                            "open_gate",
                            "apply_update",
                            "list_printers",
                            "print_thermal",
                            "list_monitors",
                            "forget_tenant",
                            "open_external",
                            "print_document",
                            "install_update",
                            "get_system_info",
                            "check_for_update",
                            "identify_monitors",
                            "get_update_status",
                            "set_display_outputs",
                            "set_customer_display",
                            "redeem_terminal_code",
                            "fetch_terminal_tenant",
                            "get_shell_capabilities"};
  for (const char* name : commands) {
    auto m = match_command(name);
    ASSERT_TRUE(m.has_value()) << name;
    EXPECT_EQ(m->name, name);
  }
  // These must all fail, so matching does not trim whitespace, fold case, accept prefixes or
  // extensions, or treat '-' as '_'. The empty name also fails.
  const char* near_misses[] = {"print_thermal ", "Print_thermal",    "print_therma",
                               " print_thermal", "PRINT_RAW",        "print_raw\n",
                               "print-raw",      "get_system_info2", "",
                               "print_rawx",     "printraw",         "get_shell_capabilitie"};
  for (const char* name : near_misses) EXPECT_FALSE(match_command(name).has_value()) << '"' << name << '"';
}

// The three lists hold 5, 5 and 9 names. Together they cover all 19 names of the previous test,
// each in exactly one arm.
TEST(CommandNames, ArmsAreAsDocumented) {
  for (const char* name :
       {"forget_tenant", "open_external", "get_system_info", "get_update_status", "get_shell_capabilities"})
    EXPECT_EQ(match_command(name)->arm, Arm::Sync) << name;
  for (const char* name : {"print_raw", "open_gate", "list_printers", "print_thermal", "print_document"})
    EXPECT_EQ(match_command(name)->arm, Arm::Device) << name;
  for (const char* name :
       {"apply_update", "list_monitors", "install_update", "check_for_update", "identify_monitors",
        "set_display_outputs", "set_customer_display", "redeem_terminal_code", "fetch_terminal_tenant"})
    EXPECT_EQ(match_command(name)->arm, Arm::Async) << name;
}

// What the resolver's send function received: whether the call succeeded, and the answer text.
struct Answer {
  bool ok;
  std::string text;
};

// A call as the bridge builds it, whose answer arrives through the future.
struct TestCall {
  shell::Call call;
  std::future<Answer> answer;
};

std::shared_ptr<shell::AppInner> test_app() {
  auto app = std::make_shared<shell::AppInner>();
  app->context.package = config::package_info();
  return app;
}

TestCall make_call(const std::shared_ptr<shell::AppInner>& app, std::string command,
                   std::variant<Json, std::vector<std::uint8_t>> payload) {
  // The promise is shared so that the send lambda, stored in the channel, keeps it alive after
  // make_call returns. A second answer would make set_value throw std::future_error, so a double
  // answer surfaces as a failure.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto channel = std::make_shared<shell::Resolver::Channel>();
  channel->command = command;
  channel->send = [promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); };
  auto future = promise->get_future();
  return {shell::Call{std::move(command), std::move(payload), app->handle(), "main", "kurlo://pos.localhost/",
                      shell::Resolver(channel)},
          std::move(future)};
}

Answer dispatch(std::string command, std::variant<Json, std::vector<std::uint8_t>> payload) {
  auto app = test_app();
  auto c = make_call(app, std::move(command), std::move(payload));
  // invoke_handler only reports whether the name matched. Device and async arms may answer later
  // from another thread, so the future is awaited. After 10 s the result becomes {false, "no
  // answer"}, which fails the caller's checks instead of hanging.
  EXPECT_TRUE(invoke_handler(c.call));
  if (c.answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
  return c.answer.get();
}

// Every error has the form "invalid args `key` for command `name`: reason". The array payload
// "[1,2]" is reported like "{}", as a missing target. u8 values above 255 or below 0 are refused,
// as are wrong JSON types.
TEST(Dispatcher, RejectsBadArgumentsBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    const char* payload;
    const char* error;
  } cases[] = {
      {"print_raw", "{}",
       "invalid args `target` for command `print_raw`: command print_raw missing required key target"},
      {"print_raw", R"({"target":{"kind":"network","host":"127.0.0.1","port":9},"data":[1,256]})",
       "invalid args `data` for command `print_raw`: invalid value: integer `256`, expected u8"},
      {"print_raw", R"({"target":{"kind":"network","host":"127.0.0.1","port":9},"data":[-1]})",
       "invalid args `data` for command `print_raw`: invalid value: integer `-1`, expected u8"},
      {"print_raw", "[1,2]",
       "invalid args `target` for command `print_raw`: command print_raw missing required key target"},
      {"open_external", R"({"url":5})",
       "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string"},
      {"set_customer_display", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_customer_display`: invalid type: string \"true\", expected a "
       "boolean"},
      {"fetch_terminal_tenant", R"({"kind":"slug"})",
       "invalid args `value` for command `fetch_terminal_tenant`: command fetch_terminal_tenant missing "
       "required "
       "key value"},
      {"redeem_terminal_code", R"({"code":123456})",
       "invalid args `code` for command `redeem_terminal_code`: invalid type: integer `123456`, expected a "
       "string"},
  };
  for (const auto& c : cases) {
    // Each case builds a new application through dispatch(), so no state passes between rows.
    auto a = dispatch(c.command, Json::parse(c.payload));
    EXPECT_FALSE(a.ok) << c.command << " " << c.payload;
    EXPECT_EQ(a.text, c.error) << c.command << " " << c.payload;
  }
}

// A bytes payload given to a command that reads named keys fails on the first key it needs, here
// `url`.
TEST(Dispatcher, RawBytesPayloadIsAnArgumentError) {
  auto a = dispatch("open_external", std::vector<std::uint8_t>{1, 2});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text,
            "invalid args `url` for command `open_external`: command open_external expected a value for key "
            "url but "
            "the IPC call used a bytes payload");
}

// The records are compared as exact strings, so key order (alphabetical here), spacing and the
// version all matter. An unknown argument such as "ignored" does not cause an error.
TEST(Dispatcher, AnswersTheSmallCommandsWithFixedRecords) {
  auto info = dispatch("get_system_info", Json::object());
  ASSERT_TRUE(info.ok) << info.text;
  EXPECT_EQ(info.text, R"({"arch":"x86_64","family":"unix","os":"linux","shellVersion":"0.3.4"})");
  auto caps = dispatch("get_shell_capabilities", Json{{"ignored", 1}});
  ASSERT_TRUE(caps.ok);
  EXPECT_EQ(
      caps.text,
      R"({"customerDisplay":true,"displayOutputs":true,"documents":true,"escpos":["raster","reverse",)"
      R"("barcode","ean13","cut"],"platform":"kurlo-desktop","transports":["system","serial","network"]})");
}

// An unmatched name, here with one trailing space, makes invoke_handler return false without
// sending anything on the resolver. The future in c.answer would never become ready.
TEST(Dispatcher, LeavesUnknownNamesUnhandledAndUnanswered) {
  auto app = test_app();
  auto c = make_call(app, "print_thermal ", Json::object());
  EXPECT_FALSE(invoke_handler(c.call));
  EXPECT_FALSE(c.call.resolver.answered());
}

}  // namespace
}  // namespace kurlo::app
