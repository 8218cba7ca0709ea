#include "shell/page_call.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <format>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/app_inner.hpp"
#include "shell/main_loop.hpp"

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

TEST(PageArguments, ValuesAreCountedAndBounded) {
  const std::string cmd = "print_raw";
  // The object, the array and the numbers in it.
  auto numbers = [](std::size_t n) {
    std::string out = "{\"data\":[";
    for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]}";
  };
  const std::size_t at_limit = limits::kArgumentValues - 2;
  auto parsed = parse_arguments(cmd, numbers(at_limit));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ((*parsed)["data"].size(), at_limit);
  EXPECT_EQ(parse_arguments(cmd, numbers(at_limit + 1)),
            Result<Json>(fail("argument value limit reached: the arguments of command `print_raw` hold more "
                              "than 1048576 values")));
}

TEST(CallLimits, NamesAndSizesAreCheckedAtAndPastEachLimit) {
  // An application's row: its value wins over the framework's row and the defaults.
  const limits::CommandLimit rows[] = {{"print_document", 32u << 20}, {"builtin:image|rgba", 16}};
  const std::string name_256(256, 'n');
  const std::string name_257(257, 'n');
  struct Case {
    std::string command;
    std::size_t size;
    std::string refused;
  };
  const Case cases[] = {
      {name_256, 0, ""},
      {name_257, 0, "command name limit reached: a command name is longer than 256 bytes"},
      {"builtin:path|normalize", 1u << 20, ""},
      {"builtin:path|normalize", (1u << 20) + 1,
       "argument size limit reached: the arguments of command `builtin:path|normalize` are larger than "
       "1048576 bytes"},
      // The framework's rows.
      {"builtin:event|emit_to", 4u << 20, ""},
      {"builtin:event|emit_to", (4u << 20) + 1,
       "argument size limit reached: the arguments of command `builtin:event|emit_to` are larger than "
       "4194304 bytes"},
      {"builtin:image|new", (4u << 20) + 1,
       "argument size limit reached: the arguments of command `builtin:image|new` are larger than 4194304 "
       "bytes"},
      {"builtin:image|from_bytes", 32u << 20, ""},
      {"builtin:image|from_bytes", (32u << 20) + 1,
       "argument size limit reached: the arguments of command `builtin:image|from_bytes` are larger than "
       "33554432 bytes"},
      {"print_document", 32u << 20, ""},
      {"print_document", (32u << 20) + 1,
       "argument size limit reached: the arguments of command `print_document` are larger than 33554432 "
       "bytes"},
      {"builtin:image|rgba", 16, ""},
      {"builtin:image|rgba", 17,
       "argument size limit reached: the arguments of command `builtin:image|rgba` are larger than 16 bytes"},
  };
  for (const auto& c : cases) {
    auto checked = check_call_size(c.command, c.size, rows);
    if (c.refused.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.command.substr(0, 40) << " " << c.size << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.command.substr(0, 40) << " " << c.size;
      EXPECT_EQ(checked.error(), c.refused);
    }
  }
  // Without the application's rows, the framework's own.
  EXPECT_EQ(limits::limits_for("builtin:image|rgba", {}).answer_bytes, 268'435'457u);
  EXPECT_EQ(limits::limits_for("print_document", {}).argument_bytes, 1u << 20);
}

struct Answer {
  int count = 0;
  bool ok = false;
  std::string text;
};

Resolver answer_into(Answer& answer, const std::string& command, std::size_t limit = limits::kAnswerBytes) {
  auto channel = std::make_shared<Resolver::Channel>();
  channel->command = command;
  channel->answer_limit = limit;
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

TEST(PageCalls, TheBarrierChecksTheSizeBeforeTheGrantsAndTheArguments) {
  auto app = std::make_shared<AppInner>();
  app->context.access = [](std::string_view command, const CallOrigin&) { return command != "denied"; };
  app->call_limits = {{"small", 8}};
  int reached = 0;
  app->handler = [&reached](Call& call) -> bool {
    ++reached;
    call.resolver.resolve(std::get<Json>(call.payload));
    return true;
  };
  const std::string deep = "[" + nested_array(70) + "]";
  struct Row {
    std::string command;
    std::string args;
    bool ok;
    std::string text;
  };
  const Row rows[] = {
      {"small", R"({"a":12})", true, R"({"a":12})"},
      {"small", R"({"a":123})", false,
       "argument size limit reached: the arguments of command `small` are larger than 8 bytes"},
      // A refused call is refused for its size first, as the extension refuses it without the grants.
      {"denied", std::string((1u << 20) + 1, ' '), false,
       "argument size limit reached: the arguments of command `denied` are larger than 1048576 bytes"},
      {"denied", "{}", false, "Command denied not allowed by ACL"},
      {"denied", deep, false, "Command denied not allowed by ACL"},
      {std::string(300, 'x'), "{}", false,
       "command name limit reached: a command name is longer than 256 bytes"},
      {"echo", deep, false, "invalid args for command `echo`: nested deeper than 64 levels"},
  };
  for (const auto& row : rows) {
    Answer answer;
    reached = 0;
    IncomingCall call{row.command, "main", "kurlo://pos.localhost/", true, false, row.args, {}};
    receive_call(*app, call, answer_into(answer, row.command));
    EXPECT_EQ(answer.count, 1) << row.command.substr(0, 20);
    EXPECT_EQ(answer.ok, row.ok) << row.command.substr(0, 20);
    EXPECT_EQ(answer.text, row.text) << row.command.substr(0, 20);
    EXPECT_EQ(reached, row.ok ? 1 : 0) << row.command.substr(0, 20);
  }
  // A raw body counts with its bytes.
  const std::vector<std::uint8_t> nine(9, 1);
  Answer answer;
  receive_call(*app, IncomingCall{"small", "main", "kurlo://pos.localhost/", true, true, "{}", nine},
               answer_into(answer, "small"));
  EXPECT_EQ(answer.text,
            "argument size limit reached: the arguments of command `small` are larger than 8 bytes");
}

// A page's large calls are read on a worker: the main loop goes on answering the other windows'
// calls meanwhile, and each window's calls still reach their commands in the order they came,
// whether their arguments were read, refused or small.
TEST(PageCalls, LargeArgumentsAreReadOffTheMainLoopAndEachWindowKeepsItsOrder) {
  mark_main_thread();
  auto app = std::make_shared<AppInner>();
  app->context.access = [](std::string_view, const CallOrigin&) { return true; };
  std::vector<std::string> reached;
  app->handler = [&reached](Call& call) -> bool {
    EXPECT_TRUE(on_main_thread()) << call.command;
    reached.push_back(call.window_label + " " + call.command);
    const Json& args = std::get<Json>(call.payload);
    call.resolver.resolve(args.contains("relleno") ? Json(args["relleno"].size()) : Json(call.command));
    return true;
  };
  // 300,000 values: some 5 MiB to read, past the weight that sends a call to a worker.
  std::string numbers = "0";
  for (int i = 1; i < 300'000; ++i) numbers += ",0";
  const std::string large = R"({"relleno":[)" + numbers + "]}";
  ASSERT_GT(limits::argument_weight(large) - large.size(), kReadAwayWeight);
  const std::string too_deep = R"({"relleno":[)" + numbers + "," + nested_array(70) + "]}";
  struct Row {
    const char* window;
    const char* command;
    std::string args;
    std::string answer;
  };
  const Row rows[] = {
      {"main", "grande", large, "300000"},
      {"main", "pequena", "{}", R"("pequena")"},
      {"cliente", "otra", "{}", R"("otra")"},
      {"main", "profunda", too_deep, "invalid args `relleno` for command `profunda`: nested deeper than 64 levels"},
      {"main", "grande", large, "300000"},
      {"main", "ultima", R"({"x":1})", R"("ultima")"},
  };
  std::deque<Answer> answers;
  for (const auto& row : rows) {
    IncomingCall call{row.command, row.window, "kurlo://pos.localhost/", true, false, row.args, {}};
    receive_call(*app, call, answer_into(answers.emplace_back(), row.command));
  }
  // The other window's call was answered at once; the main window's wait behind its first call.
  EXPECT_EQ(reached, (std::vector<std::string>{"cliente otra"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_answered = [&] {
    for (const auto& a : answers)
      if (a.count == 0) return false;
    return true;
  };
  while (!all_answered() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(reached, (std::vector<std::string>{"cliente otra", "main grande", "main pequena", "main grande",
                                               "main ultima"}));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].count, 1) << i;
    EXPECT_EQ(answers[i].text, rows[i].answer) << i;
  }
  EXPECT_TRUE(app->waiting_calls.empty());
}

TEST(CallsInFlight, APageHoldsAtMostTheCallsAndTheBytesOfItsLimits) {
  constexpr std::size_t MiB = 1u << 20;
  const std::string too_many = "call limit reached: this page already has 1024 calls waiting for an answer";
  auto too_large = [](const char* command, std::size_t size, std::size_t left) {
    return std::format("call memory limit reached: the arguments of command `{}` take {} bytes but only {} of "
                       "the 50331648 bytes for this page's calls waiting for an answer are left",
                       command, size, left);
  };
  // The largest document, as print_document's arguments carry it.
  const std::size_t document = 27'962'030 + 120;
  struct Step {
    const char* what;
    const char* command;
    std::size_t size;
    // Empty: the call takes its room; "give back": an earlier call of that size is answered.
    std::string refused;
  };
  const std::string give_back = "give back";
  // What is left beside the document, two calls of 4 MiB and a small one.
  const std::size_t left = 48 * MiB - document - 8 * MiB - 2;
  const Step steps[] = {
      {"the largest document", "print_document", document, ""},
      {"a raster logo beside it", "print_raw", 4 * MiB, ""},
      {"an event beside them", "builtin:event|emit", 4 * MiB, ""},
      {"small calls beside them", "get_system_info", 2, ""},
      {"one byte more than is left", "builtin:event|emit", left + 1, too_large("builtin:event|emit", left + 1, left)},
      {"a second call of the largest size", "builtin:image|from_bytes", 32 * MiB,
       too_large("builtin:image|from_bytes", 32 * MiB, left)},
      {"the document is answered", "print_document", document, give_back},
      {"the image takes its place", "builtin:image|from_bytes", 32 * MiB, ""},
      {"up to the last byte", "builtin:event|emit", left + document - 32 * MiB, ""},
      {"one byte past it", "get_system_info", 1, too_large("get_system_info", 1, 0)},
      {"no bytes still count as a call", "get_system_info", 0, ""},
  };
  limits::InFlight calls;
  std::size_t held = 0;
  for (const auto& step : steps) {
    if (step.refused == give_back) {
      calls.give_back(step.size);
      --held;
      continue;
    }
    const auto refused = calls.take(step.command, step.size);
    EXPECT_EQ(refused.value_or(""), step.refused) << step.what;
    if (!refused) ++held;
    EXPECT_EQ(calls.calls(), held) << step.what;
  }
  EXPECT_EQ(calls.bytes(), 48 * MiB);

  // The count: calls of no bytes at all still stop at 1024, and one answered makes room for one.
  limits::InFlight count;
  for (std::size_t i = 0; i < limits::kCallsInFlight; ++i) ASSERT_EQ(count.take("get_system_info", 0), std::nullopt) << i;
  EXPECT_EQ(count.take("get_system_info", 0), too_many);
  EXPECT_EQ(count.take("print_document", document), too_many);
  count.give_back(0);
  EXPECT_EQ(count.take("print_document", document), std::nullopt);
  EXPECT_EQ(count.take("get_system_info", 0), too_many);
}

TEST(CallsInFlight, ArgumentsWeighTheirTextAndWhatIsReadFromIt) {
  struct Case {
    const char* what;
    std::string json;
    // Values, and texts, names, lists and objects.
    std::size_t values;
    std::size_t objects;
  };
  const std::string long_text(8u << 20, 'x');
  std::string escapes;
  for (int i = 0; i < 1 << 20; ++i) escapes += "\\\"";
  const Case cases[] = {
      {"no arguments", "{}", 1, 1},
      {"a member", R"({"a":1})", 2, 2},
      {"an empty list", "[]", 1, 1},
      {"numbers", "[1,2,3]", 4, 1},
      {"texts hold commas, brackets and escaped quotes", R"(["a,b","[{\"]}",","])", 4, 4},
      {"nested", R"({"a":[{},{"b":[]}],"c":"d"})", 6, 9},
      {"a long text is one text", "[\"" + long_text + "\"]", 2, 2},
      {"a text of a million escapes", "[\"" + escapes + "\"]", 2, 2},
      {"a text that never ends", "[\"abc", 2, 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(limits::argument_weight(c.json), c.json.size() + 16 * c.values + 32 * c.objects) << c.what;
  static_assert(limits::argument_weight("{}") == 2 + 16 + 32);
}

TEST(CallsInFlight, TheBarrierTakesEachCallsRoomBeforeTheGrantsAndItsHolderGivesItBack) {
  auto app = std::make_shared<AppInner>();
  app->context.access = [](std::string_view command, const CallOrigin&) { return command != "denied"; };
  app->call_limits = {{"small", 8}};
  // Answers outlive the calls that wait, which are answered as they are dropped.
  std::deque<Answer> answers;
  std::vector<Resolver> waiting;
  app->handler = [&waiting](Call& call) -> bool {
    waiting.push_back(call.resolver);
    return true;
  };
  auto view = std::make_shared<limits::InFlight>();
  std::vector<std::unique_ptr<CallRoom>> rooms;
  auto call = [&](std::string command, std::string args) -> const Answer& {
    Answer& answer = answers.emplace_back();
    rooms.push_back(std::make_unique<CallRoom>(view));
    receive_call(*app, IncomingCall{command, "main", "kurlo://pos.localhost/", true, false, args, {}, rooms.back().get()},
                 answer_into(answer, command));
    return answer;
  };
  // A call refused for its size never counts; a denied one counts until its reply is sent.
  EXPECT_EQ(call("small", R"({"a":123})").text,
            "argument size limit reached: the arguments of command `small` are larger than 8 bytes");
  EXPECT_EQ(view->calls(), 0u);
  EXPECT_EQ(call("denied", "{}").text, "Command denied not allowed by ACL");
  EXPECT_EQ(view->calls(), 1u);
  rooms.back()->give_back();
  EXPECT_EQ(view->calls(), 0u);

  for (std::size_t i = 0; i < limits::kCallsInFlight; ++i) ASSERT_EQ(call("small", "{}").count, 0) << i;
  EXPECT_EQ(view->calls(), limits::kCallsInFlight);
  EXPECT_EQ(view->bytes(), limits::argument_weight("{}") * limits::kCallsInFlight);
  // Past the count, before the grants and the arguments: neither the handler nor the page's grants
  // see the call.
  const std::size_t reached = waiting.size();
  for (const auto* command : {"small", "denied"}) {
    const Answer refused = call(command, "{}");
    EXPECT_EQ(refused.count, 1) << command;
    EXPECT_EQ(refused.text, "call limit reached: this page already has 1024 calls waiting for an answer")
        << command;
  }
  EXPECT_EQ(waiting.size(), reached);
  // A room given back once, whether by its holder or as the holder goes, and moved with the answer.
  CallRoom moved = std::move(*rooms[3]);
  rooms[3].reset();
  EXPECT_EQ(view->calls(), limits::kCallsInFlight);
  moved.give_back();
  moved.give_back();
  EXPECT_EQ(view->calls(), limits::kCallsInFlight - 1);
  rooms.clear();
  EXPECT_EQ(view->calls(), 0u);
  EXPECT_EQ(view->bytes(), 0u);
}

TEST(Answers, PastTheAnswerLimitTheCallIsRefusedAndTheTextIsNotKept) {
  const std::string refused = "answer size limit reached: the answer of command `q` is larger than 10 bytes";
  struct Row {
    const char* what;
    std::function<void(const Resolver&)> answer;
    bool ok;
    std::string text;
  };
  const Row rows[] = {
      {"a value at the limit", [](const Resolver& r) { r.resolve(Json("12345678")); }, true, "\"12345678\""},
      {"a value one byte over", [](const Resolver& r) { r.resolve(Json("123456789")); }, false, refused},
      {"a large value", [](const Resolver& r) { r.resolve(Json(std::vector<int>(1'000'000, 7))); }, false,
       refused},
      {"JSON text at the limit", [](const Resolver& r) { r.resolve_json("[1,2,3,45]"); }, true, "[1,2,3,45]"},
      {"JSON text one byte over", [](const Resolver& r) { r.resolve_json("[1,2,3,456]"); }, false, refused},
      {"a rejection is not an answer", [](const Resolver& r) { r.reject(std::string(100, 'e')); }, false,
       std::string(100, 'e')},
  };
  for (const auto& row : rows) {
    Answer answer;
    const Resolver resolver = answer_into(answer, "q", 10);
    EXPECT_EQ(resolver.answer_limit(), 10u);
    row.answer(resolver);
    EXPECT_EQ(answer.count, 1) << row.what;
    EXPECT_EQ(answer.ok, row.ok) << row.what;
    EXPECT_EQ(answer.text, row.text) << row.what;
  }
}

}  // namespace
}  // namespace kurlo::shell
