/*
 * Checks the customer-display output assignments, where each Output pairs a role (customer or
 * menu) with an optional monitor key. validate_outputs rejects a list in which a role repeats or
 * two entries share a key, and returns a code naming the first clash. read_value accepts an Output
 * as an object or as a two-element array, and a role as a string or a single-key map, failing with
 * a complete error text. DisplayOutputs holds the current list, which is replaced whole and read
 * back as a copy.
 */
#include "customer_display/outputs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kurlo::display {
namespace {

using Outputs = std::vector<Output>;

// An absent id means the role is not tied to any particular monitor.
Output customer(std::optional<std::string> id = std::nullopt) { return {Role::customer, std::move(id)}; }
Output menu(std::optional<std::string> id = std::nullopt) { return {Role::menu, std::move(id)}; }

struct ValidationCase {
  const char* name;
  Outputs outputs;
  std::optional<std::string> code;  // none: accepted
};

// Pairs are checked in order, and within a pair the role is tested before the monitor. So customer
// A, menu A, customer none fails on the shared monitor of the first pair before the repeated
// customer of a later pair. With two roles, any three entries must repeat one. Keys clash only
// when both are present and byte-equal: "" clashes with "" but not with none, and case or a
// trailing space keeps keys apart.
TEST(ValidateOutputs, FirstFailingPairAndTestDecide) {
  const std::vector<ValidationCase> cases = {
      {"empty", {}, std::nullopt},
      {"one entry", {customer("A")}, std::nullopt},
      {"two roles without monitors", {customer(), menu()}, std::nullopt},
      {"two roles on different monitors", {customer("A"), menu("B")}, std::nullopt},
      {"same monitor", {customer("A"), menu("A")}, "display-outputs/monitor-shared"},
      {"menu twice, one keyed", {menu(), menu("A")}, "display-outputs/menu-twice"},
      {"role test first within a pair", {customer("A"), customer("A")}, "display-outputs/customer-twice"},
      {"earlier pair's monitor before later pair's role",
       {customer("A"), menu("A"), customer()},
       "display-outputs/monitor-shared"},
      {"three entries always share a role",
       {customer("A"), menu("B"), menu("C")},
       "display-outputs/menu-twice"},
      {"empty keys are present keys", {customer(""), menu("")}, "display-outputs/monitor-shared"},
      {"empty key and absent key", {customer(""), menu()}, std::nullopt},
      {"keys differing in case", {customer("HDMI-1|1x1|0,0"), menu("hdmi-1|1x1|0,0")}, std::nullopt},
      {"keys are not trimmed", {customer("A"), menu("A ")}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = validate_outputs(c.outputs);
    if (c.code) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.code) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

struct ReadCase {
  const char* json;
  std::optional<Output> expected;  // none: an error
  std::string error;               // the whole text, when an error is expected
};

// An object needs role, takes monitorId as a string, null or absent, and ignores other fields. The
// array form is exactly [role, id]. A role is a lower-case name, given as a string or as a one-key
// map whose value is null.
TEST(ReadOutput, ObjectArrayAndRoleForms) {
  const std::vector<ReadCase> cases = {
      {R"({"role":"customer"})", customer(), ""},
      {R"({"role":"menu","monitorId":"DUMMY1|1280x1024|1920,0"})", menu("DUMMY1|1280x1024|1920,0"), ""},
      {R"({"role":"customer","monitorId":null,"extra":[1,2]})", customer(), ""},
      {R"({"role":"customer","monitorId":""})", customer(""), ""},
      {R"({"role":{"menu":null}})", menu(), ""},
      {R"(["customer",null])", customer(), ""},
      {R"(["menu","K"])", menu("K"), ""},
      {R"([{"customer":null},null])", customer(), ""},
      {R"({"monitorId":"K"})", std::nullopt, "missing field `role`"},
      {R"({"role":"Menu"})", std::nullopt, "unknown variant `Menu`, expected `customer` or `menu`"},
      {R"({"role":{"menu":1}})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"({"role":{"kiosk":null}})", std::nullopt, "unknown variant `kiosk`, expected `customer` or `menu`"},
      {R"({"role":{}})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"role":{"menu":null,"customer":null}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"role":3})", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"({"role":true})", std::nullopt, "invalid type: boolean `true`, expected string or map"},
      {R"({"role":null})", std::nullopt, "invalid type: unit value, expected string or map"},
      {R"({"role":["menu"]})", std::nullopt, "invalid type: sequence, expected string or map"},
      {R"({"role":"menu","monitorId":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"(["customer"])", std::nullopt, "invalid length 1, expected struct Output with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct Output with 2 elements"},
      {R"(["customer",null,null])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"("customer")", std::nullopt, "invalid type: string \"customer\", expected struct Output"},
      {R"(7)", std::nullopt, "invalid type: integer `7`, expected struct Output"},
      {R"(null)", std::nullopt, "invalid type: unit value, expected struct Output"},
  };
  for (const auto& c : cases) {
    auto j = parse_json(c.json);
    ASSERT_TRUE(j.has_value()) << c.json;
    // Started from menu with "untouched", so a successful read must overwrite both fields; for
    // example, {"role":"customer"} has to clear the monitor key to none.
    Output out{Role::menu, "untouched"};
    auto r = read_value(*j, out);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(out, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

// A list with one bad element fails with that element's error and leaves the previous list in
// place. A successful read replaces the list rather than appending to it.
TEST(ReadOutput, ListIsAllOrNothing) {
  std::vector<Output> list{customer("keep")};
  auto bad = parse_json(R"([{"role":"customer"},{"role":"Menu"}])");
  ASSERT_TRUE(bad);
  auto r = kurlo::read_value(*bad, list);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown variant `Menu`, expected `customer` or `menu`");
  EXPECT_EQ(list, std::vector<Output>{customer("keep")});

  // An object or a bare string is refused where a list is expected.
  for (const char* not_a_list : {R"({"role":"customer"})", R"("customer")"}) {
    auto j = parse_json(not_a_list);
    EXPECT_FALSE(kurlo::read_value(*j, list)) << not_a_list;
  }

  auto good = parse_json(R"([["menu",null],{"role":"customer","monitorId":"K"}])");
  ASSERT_TRUE(kurlo::read_value(*good, list));
  EXPECT_EQ(list, (std::vector<Output>{menu(), customer("K")}));
}

// copy() returns a value that a later replace({}) leaves untouched, and a new store starts empty.
TEST(DisplayOutputsStore, ReplacesWholeAndCopies) {
  DisplayOutputs store;
  EXPECT_TRUE(store.copy().empty());
  store.replace({customer("A"), menu()});
  auto copy = store.copy();
  store.replace({});
  EXPECT_EQ(copy, (Outputs{customer("A"), menu()}));
  EXPECT_TRUE(store.copy().empty());
}

}  // namespace
}  // namespace kurlo::display
