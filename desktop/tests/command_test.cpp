/*
 * Tests how command arguments are decoded, how answers are encoded as JSON text and how Runtime
 * runs commands. The argument tests compare whole rejection messages, so any change in wording
 * fails them. The Runtime tests check that four commands can be inside the blocking pool together
 * and that an exception thrown by a command comes back as an error answer.
 */
#include "nimbolux/desktop/command.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "nimbolux/desktop/runtime.hpp"

namespace nimbolux::desktop {
namespace {

CommandArgs args_of(std::string command, std::string_view json_text) {
  return CommandArgs(std::move(command), CommandPayload::from_json_text(json_text));
}

// The rejection text of a failing decode, or "" when the key decoded.
template <class T>
std::string error_of(const CommandResult<T>& r) {
  return r.ok() ? std::string() : r.error().message;
}

// Each row feeds one payload to one decoder and compares the message, where an empty expectation
// means that decoding succeeded. The lambdas fix the key and the type, so a row's payload must use
// the key that its lambda asks for.
TEST(CommandArgs, RejectionTextsPerArgumentType) {
  struct Case {
    const char* payload;
    std::function<std::string(const CommandArgs&)> decode;
    const char* expected;
  };
  const auto str = [](const CommandArgs& a) { return error_of(a.string("id")); };
  const auto rows = [](const CommandArgs& a) { return error_of(a.u16("rows")); };
  const auto skip = [](const CommandArgs& a) { return error_of(a.u32("skip")); };
  const auto offset = [](const CommandArgs& a) { return error_of(a.u64("offset")); };
  const auto flag = [](const CommandArgs& a) { return error_of(a.boolean("staged")); };
  const auto paths = [](const CommandArgs& a) { return error_of(a.string_list("paths")); };
  const auto data = [](const CommandArgs& a) { return error_of(a.byte_array("data")); };
  const auto start = [](const CommandArgs& a) { return error_of(a.optional_string("startPoint")); };
  // A wrong JSON type gives "invalid type", while an integer outside the range gives "invalid
  // value": "3" and 70000 both fail as u16, but with different texts. Limits are tested from both
  // sides, as with 4294967295 and 4294967296 for u32. A number written 2.0 is refused for u64
  // although it is whole. For an optional string, a missing key and null both decode.
  const Case cases[] = {
      {"{}", str, "invalid args `id` for command `cmd`: command cmd missing required key id"},
      {R"({"id": null})", str, "invalid args `id` for command `cmd`: invalid type: null, expected a string"},
      {R"({"id": 5})", str, "invalid args `id` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"id": "a\"b\n"})", str, ""},
      {R"({"id": true})", str, "invalid args `id` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {R"({"id": [1]})", str, "invalid args `id` for command `cmd`: invalid type: sequence, expected a string"},
      {R"({"id": {}})", str, "invalid args `id` for command `cmd`: invalid type: map, expected a string"},
      {R"({"rows": 65535})", rows, ""},
      {R"({"rows": 70000})", rows, "invalid args `rows` for command `cmd`: invalid value: integer `70000`, expected u16"},
      {R"({"rows": -1})", rows, "invalid args `rows` for command `cmd`: invalid value: integer `-1`, expected u16"},
      {R"({"rows": "3"})", rows, "invalid args `rows` for command `cmd`: invalid type: string \"3\", expected u16"},
      {R"({"skip": 4294967296})", skip, "invalid args `skip` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {R"({"skip": 4294967295})", skip, ""},
      {R"({"offset": 1.5})", offset, "invalid args `offset` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {R"({"offset": 2.0})", offset, "invalid args `offset` for command `cmd`: invalid type: floating point `2.0`, expected u64"},
      {R"({"offset": 18446744073709551615})", offset, ""},
      {R"({"staged": "true"})", flag, "invalid args `staged` for command `cmd`: invalid type: string \"true\", expected a boolean"},
      {R"({"staged": false})", flag, ""},
      {R"({"paths": "a"})", paths, "invalid args `paths` for command `cmd`: invalid type: string \"a\", expected a sequence"},
      {R"({"paths": ["a", 1]})", paths, "invalid args `paths` for command `cmd`: invalid type: integer `1`, expected a string"},
      {R"({"paths": []})", paths, ""},
      {R"({"data": [0, 255]})", data, ""},
      {R"({"data": [256]})", data, "invalid args `data` for command `cmd`: invalid value: integer `256`, expected u8"},
      {R"({})", start, ""},
      {R"({"startPoint": null})", start, ""},
      {R"({"startPoint": 5})", start, "invalid args `startPoint` for command `cmd`: invalid type: integer `5`, expected a string"},
      // A JSON payload that is not an object: every key is missing.
      {R"(["x"])", str, "invalid args `id` for command `cmd`: command cmd missing required key id"},
      {R"(["x"])", start, ""},
  };
  for (const auto& c : cases) {
    // Adds the payload to a failure message, since all rows share one assertion.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.decode(args_of("cmd", c.payload)), c.expected);
  }
}

TEST(CommandArgs, DecodesValuesAndIgnoresExtraKeys) {
  auto a = args_of("git_create_branch",
                   R"({"project": "/p", "name": "dev", "startPoint": "main", "checkout": true, "extra": [1]})");
  EXPECT_EQ(*a.string("project"), "/p");
  EXPECT_EQ(*a.optional_string("startPoint"), std::optional<std::string>("main"));
  EXPECT_TRUE(*a.boolean("checkout"));
  // The command name appears twice in the text, so a real name is used here instead of "cmd".
  EXPECT_EQ(a.u64("offset").error().message,
            "invalid args `offset` for command `git_create_branch`: command git_create_branch missing required key offset");
}

// An optional key normally accepts a missing value, as the table above shows. With a bytes payload
// it has to fail as well, because there is no object to look the key up in.
TEST(CommandArgs, BytesPayloadFailsEveryKeyIncludingOptionalOnes) {
  CommandArgs a("write_session", CommandPayload::bytes({1, 2}));
  const std::string expected =
      "invalid args `id` for command `write_session`: command write_session expected a value for key id but the "
      "IPC call used a bytes payload";
  EXPECT_EQ(a.string("id").error().message, expected);
  EXPECT_EQ(a.optional_string("id").error().message, expected);
}

// Keys must come out in the order they were added; sorted output would put "ahead" first. A void
// success is written as null, and an error as a JSON string with its quotes escaped. In the last
// case the byte FF is not valid UTF-8 and becomes U+FFFD, written EF BF BD.
TEST(CommandAnswer, EncodesResultsKeyOrderNullsAndErrors) {
  Json obj;
  obj["is_repo"] = true;
  obj["branch"] = nullptr;
  obj["ahead"] = 2;
  EXPECT_EQ(CommandAnswer::resolve(obj).text(), R"({"is_repo":true,"branch":null,"ahead":2})");
  EXPECT_EQ(CommandAnswer::from(CommandResult<void>()).text(), "null");
  auto rejected = CommandAnswer::from(CommandResult<void>(fail(std::string("bad \"x\""))));
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.text(), R"("bad \"x\"")");
  // A lossy-decoding slip never makes the answer unwritable.
  EXPECT_EQ(CommandAnswer::resolve(Json(std::string("a\xff"))).text(), "\"a\xEF\xBF\xBD\"");
}

TEST(Runtime, RunsCommandsConcurrentlyOnTheBlockingPoolAndAnswersEach) {
  // Four commands need four blocking threads. With fewer, peak could not reach 4 and the test
  // would hang rather than fail.
  Runtime rt({.task_threads = 1, .blocking_threads = 4});
  // The commands and callbacks hold these counters by reference, and the counters are destroyed
  // before rt. The wait for four answers near the end keeps them alive long enough.
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> answered{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i) {
    rt.spawn_command(
        [&, i] {
          int now = ++inside;
          int p = peak.load();
          // Raises peak to now unless it is already as high. A failed exchange reloads p: with now
          // at 3, if another thread has just stored 4, p becomes 4 and the loop ends.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Holds its blocking thread until all four are inside at once: a
          // runtime that ran them one by one would never release.
          while (!release.load()) {
            if (peak.load() == 4) release = true;
            std::this_thread::yield();
          }
          --inside;
          // The value returned here reaches the second callback as a CommandAnswer, and that
          // callback has to run exactly once per command for the final count to fit.
          return CommandAnswer::resolve(i);
        },
        [&](CommandAnswer a) {
          EXPECT_TRUE(a.ok);
          ++answered;
        });
  }
  // run_command hands its answer back to the caller directly, without a callback, so it does not
  // count towards answered.
  EXPECT_EQ(rt.run_command([] { return CommandAnswer::reject("x"); }).text(), "\"x\"");
  while (answered.load() < 4) std::this_thread::yield();
  EXPECT_EQ(peak.load(), 4);
}

// The lambda needs its explicit return type because it only throws. The exception's what() text
// becomes the error message.
TEST(Runtime, AnExceptionBecomesAnErrorAnswer) {
  Runtime rt;
  auto a = rt.run_command([]() -> CommandAnswer { throw std::runtime_error("broken"); });
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "\"broken\"");
}

}  // namespace
}  // namespace nimbolux::desktop
