#include "shell/page_call.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "shell/app_inner.hpp"

namespace kurlo::shell {
namespace {

std::string nested_array(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string nested_object(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  return out + "1" + std::string(levels, '}');
}

struct DepthCase {
  const char* what;
  std::string text;
  // Empty: admitted.
  std::string refused;
};

TEST(PageArguments, NestingIsBoundedWithoutRecursion) {
  const std::string cmd = "builtin:menu|new";
  const std::string too_deep_items =
      "invalid args `items` for command `builtin:menu|new`: nested deeper than 64 levels";
  const DepthCase cases[] = {
      {"flat", R"({"kind":"Menu","items":[]})", ""},
      {"64 levels: the object and 63 arrays", "{\"items\":" + nested_array(63) + "}", ""},
      {"65 levels", "{\"items\":" + nested_array(64) + "}", too_deep_items},
      {"64 levels of objects", "{\"a\":1,\"items\":" + nested_object(63) + "}", ""},
      {"objects count as levels", "{\"a\":1,\"items\":" + nested_object(64) + "}", too_deep_items},
      {"the key that opened the deep value is named",
       R"({"kind":"x","items":[],"at":)" + nested_array(70) + "}",
       "invalid args `at` for command `builtin:menu|new`: nested deeper than 64 levels"},
      {"a deep value with no key", nested_array(65),
       "invalid args for command `builtin:menu|new`: nested deeper than 64 levels"},
      {"far too deep for any stack", "{\"items\":" + nested_array(2'000'000) + "}", too_deep_items},
      {"unterminated and too deep", "{\"items\":" + std::string(100'000, '['), too_deep_items},
  };
  for (const auto& c : cases) {
    auto parsed = parse_arguments(cmd, c.text);
    if (c.refused.empty()) {
      EXPECT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.what;
      EXPECT_EQ(parsed.error(), c.refused) << c.what;
    }
  }
  // What the engine never sends reads as no arguments.
  EXPECT_EQ(*parse_arguments(cmd, "{\"a\":"), Json::object());
  EXPECT_EQ(*parse_arguments(cmd, R"({"a":[1,{"b":null}]})"), Json::parse(R"({"a":[1,{"b":null}]})"));
}

struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

Resolver answer_into(Answer& answer, const std::string& command) {
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = command;
  channel->send = [&answer](bool ok, std::string text) {
    ++answer.count;
    answer.ok = ok;
    answer.text = std::move(text);
  };
  return Resolver(channel);
}

TEST(PageCalls, AnEscapingFailureRejectsOnlyThatCall) {
  auto app = std::make_shared<AppInner>();
  int reached = 0;
  app->handler = [&reached](Call& call) -> bool {
    ++reached;
    if (call.command == "throws_std") throw std::out_of_range("stoi");
    if (call.command == "throws_other") throw 42;
    if (call.command == "answers") {
      call.resolver.resolve(std::get<Json>(call.payload));
      // A failure after the answer changes nothing for the page.
      throw std::runtime_error("late");
    }
    return false;
  };
  struct Row {
    const char* command;
    std::string args;
    bool ok;
    std::string text;
    int reaches;
  };
  const Row rows[] = {
      {"throws_std", "{}", false, "Command throws_std failed with an internal error", 1},
      {"throws_other", "{}", false, "Command throws_other failed with an internal error", 1},
      {"answers", R"({"x":1})", true, R"({"x":1})", 1},
      {"unknown", "{}", false, "Command unknown not found", 1},
      {"throws_std", "{\"a\":" + nested_array(100) + "}", false,
       "invalid args `a` for command `throws_std`: nested deeper than 64 levels", 0},
  };
  for (const auto& row : rows) {
    Answer answer;
    reached = 0;
    dispatch_call(*app, row.command, "main", "kurlo://pos.localhost/", false, row.args, {},
                  answer_into(answer, row.command));
    EXPECT_EQ(answer.count, 1) << row.command;
    EXPECT_EQ(answer.ok, row.ok) << row.command;
    EXPECT_EQ(answer.text, row.text) << row.command;
    EXPECT_EQ(reached, row.reaches) << row.command;
  }
}

}  // namespace
}  // namespace kurlo::shell
