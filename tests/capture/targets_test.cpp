/*
 * Pins how parsed JSON becomes a RecordTarget and the exact words of its refusals. One test runs a
 * table of JSON texts through read_record_target and compares either the value or the whole error
 * message. The other reads the same type with commands::read_arg, which puts the argument and
 * command names in front of the reader's own message.
 */
#include "morvix/capture/targets.h"

#include <gtest/gtest.h>

#include "commands/dispatcher.h"

namespace morvix::capture {
namespace {

using json::Value;
using R = RecordTarget::Region;

TEST(RecordTargetReader, AcceptsAndRefusesWithExactTexts) {
  struct Case {
    const char* text;
    std::optional<RecordTarget> want;  // nothing: the error below
    // Compared in full, not as a substring. Rows that expect a value leave it empty, and it isn't
    // looked at for them.
    const char* error;
  };
  // Some rows fix which fault wins. With both "y" and "h" given as strings, the error is about "h"
  // (string "1", expected u32), although "y" stands first in the text. A wrongly typed "w" is
  // reported even though "h" is missing, so type faults come before missing fields; with both
  // sizes missing, "w" is named. In array form the tag isn't counted: ["region","A",1,2] has
  // length 3. Whole numbers written as 10.0 or 1e3 are refused as floating point.
  const Case cases[] = {
      {R"({"kind":"monitor","name":"DELL U2720Q","x":5})", RecordTarget{RecordTarget::Monitor{"DELL U2720Q"}},
       ""},
      {R"({"kind":"window","title":"  Demo  "})", RecordTarget{RecordTarget::Window{"  Demo  "}}, ""},
      {R"({"kind":"monitor","name":""})", RecordTarget{RecordTarget::Monitor{""}}, ""},
      {R"({"h":2,"kind":"region","name":"A","w":1,"x":-10,"y":-2147483648})",
       RecordTarget{R{"A", -10, INT32_MIN, 1, 2}}, ""},
      {R"({"kind":"region","name":"A","x":0,"y":0,"w":4294967295,"h":0})",
       RecordTarget{R{"A", 0, 0, UINT32_MAX, 0}}, ""},
      {R"(["region","A",1,2,3,4])", RecordTarget{R{"A", 1, 2, 3, 4}}, ""},
      {R"(["monitor","B"])", RecordTarget{RecordTarget::Monitor{"B"}}, ""},
      {R"({"kind":"Monitor","name":"A"})", std::nullopt,
       "unknown variant `Monitor`, expected one of `monitor`, `window`, `region`"},
      {R"({"name":"A"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":7})", std::nullopt, "invalid type: integer `7`, expected variant identifier"},
      {R"({"kind":"region","name":"A","x":0,"y":0,"w":-1,"h":1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"region","name":"A","x":10.0,"y":0,"w":1,"h":1})", std::nullopt,
       "invalid type: floating point `10.0`, expected i32"},
      {R"({"kind":"region","name":"A","x":0,"y":0,"w":1e3,"h":1})", std::nullopt,
       "invalid type: floating point `1000.0`, expected u32"},
      {R"({"kind":"region","name":"A","x":"10","y":0,"w":1,"h":1})", std::nullopt,
       "invalid type: string \"10\", expected i32"},
      {R"({"kind":"region","name":"A","x":2147483648,"y":0,"w":1,"h":1})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"kind":"region","name":"A","x":0,"y":0,"w":4294967296,"h":1})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"region","name":"A","x":0,"y":0})", std::nullopt, "missing field `w`"},
      {R"({"kind":"region","name":"A","x":0,"y":0,"w":"1"})", std::nullopt,
       "invalid type: string \"1\", expected u32"},
      {R"({"kind":"region","name":"A","x":0,"y":"0","w":1,"h":"1"})", std::nullopt,
       "invalid type: string \"1\", expected u32"},
      {R"({"kind":"monitor","name":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"kind":"window"})", std::nullopt, "missing field `title`"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum RecordTarget"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected internally tagged enum RecordTarget"},
      {R"("monitor")", std::nullopt,
       "invalid type: string \"monitor\", expected internally tagged enum RecordTarget"},
      {"[]", std::nullopt, "missing field `kind`"},
      {R"([1])", std::nullopt, "invalid type: integer `1`, expected variant identifier"},
      {R"(["region","A",1,2])", std::nullopt,
       "invalid length 3, expected struct variant RecordTarget::Region with 5 elements"},
      {R"(["window"])", std::nullopt,
       "invalid length 0, expected struct variant RecordTarget::Window with 1 element"},
      {R"(["window","a","b"])", std::nullopt, "invalid length 2, expected 1 element"},
      {R"(["region","A",1,2,3,4,5])", std::nullopt, "invalid length 6, expected 5 elements"},
  };
  for (const Case& c : cases) {
    // Rows have no name, so the JSON text identifies the failing one.
    SCOPED_TRACE(c.text);
    auto got = read_record_target(Value::parse(c.text));
    if (c.want) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It leaves the
      // whole test, so later rows don't run after such a failure.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(RecordTargetReader, ServesAsAPageArgument) {
  // The argument is an object with an unknown kind, so the key "target" is found and the failure
  // comes from the target reader itself.
  auto r = commands::read_arg<RecordTarget>(
      commands::Call{"start_record", Value::parse(R"({"target":{"kind":"x"}})")}, "target");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "invalid args `target` for command `start_record`: unknown variant `x`, expected one of `monitor`, "
      "`window`, `region`");
}

}  // namespace
}  // namespace morvix::capture
