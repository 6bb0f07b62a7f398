/*
 * Drives the window's commands end to end: a name and JSON arguments go through Caller to
 * dispatch_command, and the one answer comes back as a value or an error text. The first tests fix
 * the command table's order and its exact lookup; the later ones fix what each command answers,
 * what the clipboard reader is asked, and the wording for bad arguments. FixtureHome is declared
 * before Caller where commands use HOME, so that it outlives the runtime and the sessions. The row
 * counts are tied to kCommandCount, so a new command needs a row here.
 */
#include "nimbolux/desktop/dispatcher.hpp"

#include <set>

#include <gtest/gtest.h>

#include "desktop_test_support.hpp"
#include "dispatch_caller.hpp"

namespace nimbolux::desktop {
namespace {

using testing::EnvGuard;
using testing::FixtureHome;
using testing::Caller;
using testing::payload;

// The table is kept sorted by name length first and by text within one length, and the strict
// comparison also rules out duplicates. A new command has to be inserted at its place in that
// order, not appended.
TEST(CommandTable, EveryNameSplitBetweenMainThreadAndTasks) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  int main_thread = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    names.insert(table[i].name);
    if (table[i].runs == Runs::Main) ++main_thread;
    // These bounds describe the present set of names: lengths from 8 to 25, with none of 23. A new
    // name outside them fails here.
    EXPECT_NE(table[i].name.size(), 23u);
    EXPECT_GE(table[i].name.size(), 8u);
    EXPECT_LE(table[i].name.size(), 25u);
    if (i > 0) {
      const auto& prev = table[i - 1].name;
      EXPECT_TRUE(prev.size() < table[i].name.size() || (prev.size() == table[i].name.size() && prev < table[i].name));
    }
    // Compares addresses, so the lookup must return the table's own entry and find it for every
    // name.
    EXPECT_EQ(find_command(table[i].name), &table[i]);
  }
  EXPECT_EQ(names.size(), kCommandCount);
  // Counted by hand: adding a main-thread command, or moving one to or from the tasks, changes
  // this number.
  EXPECT_EQ(main_thread, 27);
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  Caller c;
  // Names match byte for byte. Other case, a trailing space or newline, a missing or added
  // character and the empty name must each miss, and the dispatcher then reports the call as
  // unhandled without ever giving an answer.
  for (const char* name : {"Render_qr", "render_qr ", "render_q", "RENDER_QR", "", "git_stage_paths2",
                           "open_url\n", "nonexistent_command_name"}) {
    EXPECT_FALSE(c.call(name, "{}")) << name;
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  // The name is put into the text as it came, so its own trailing space and the one before "not"
  // make two.
  EXPECT_EQ(command_not_found("render_qr "), "Command render_qr  not found");
  // One name ends the other; both are found as themselves.
  ASSERT_NE(find_command("git_stage_paths"), nullptr);
  EXPECT_EQ(find_command("git_unstage_paths")->name, "git_unstage_paths");
}

// Every command in a fixture HOME: a value, or the text its own module gives.
TEST(Dispatcher, EveryCommandAnswersInAFixtureHome) {
  FixtureHome home;
  // The shell tool runs $SHELL, or zsh when unset: a bare machine may have neither.
  EnvGuard shell("SHELL", "/bin/sh");
  // Declared after both environment guards and so destroyed before them: the runtime and its
  // sessions are gone when HOME and SHELL are put back.
  Caller c;
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* expected;  // the whole answer as JSON text, or a prefix when it ends in '*'
  };
  // The order of rows matters: get_config expects the untouched defaults and so must run before
  // save_config stores a default tool. Rows ending in '*' have answers that go on with text
  // depending on the machine, such as program paths. The clipboard rows fail because Caller sets
  // no clipboard functions, and the accepted open_url runs the command "true", so no browser
  // starts.
  const Case cases[] = {
      {"get_config", "{}", true,
       R"({"default_relay":null,"default_tool":null,"favorites":[],"tools":[],"return_to_launcher":true})"},
      {"save_config", R"({"config":{"default_tool":"codex"}})", true, "null"},
      {"list_recents", "{}", true, "[]"},
      {"forget_recent", R"({"id":"x"})", false, R"("recent session not found: x")"},
      {"list_tools", "{}", true, R"([{"name":"shell","label":"Shell","kind":"builtin"},*)"},
      {"detect_tools", "{}", true, R"([{"name":"shell","label":"Shell","kind":"builtin","program":*)"},
      {"cached_tool_status", "{}", true, R"([{"name":"shell","label":"Shell","kind":"builtin","program":*)"},
      {"check_relay_compatibility", R"({"relayUrl":"ftp://relay.example"})", true,
       R"({"status":"unverified","action":null,"server_version":null,"min_gui_version":null,)"
       R"("min_cli_version":null,"reason":"unsupported relay URL scheme ftp"})"},
      {"list_paired_devices", "{}", true, "[]"},
      {"revoke_pairing", R"({"project":"/nowhere","kind":"codex"})", true, "null"},
      {"clear_sensitive_data", R"({"opts":{}})", true,
       R"({"pairings_removed":0,"logs_removed":0,"recents_removed":0,"crash_log_removed":false})"},
      {"render_qr", R"({"data":"hello"})", true, R"("<?xml version=\"1.0\" standalone=\"yes\"?><svg *)"},
      {"diagnostics", "{}", true, R"j({"relay_engine":"in-process (linked nimbolux-cli)","gui_exe":*)j"},
      {"read_log_tail", R"({"path":"/nowhere/.nimbolux/cli.log","maxBytes":10})", true, R"("")"},
      {"build_diagnostics_report", R"({"appVersion":"0.1.7","generatedAt":"now"})", true,
       R"("Nimbolux GUI Diagnostics Report\nGenerated: now\nApp version: 0.1.7\n*)"},
      {"write_text_file", R"({"path":"/tmp/x","contents":"y"})", false,
       R"("the path was not chosen in the save dialog")"},
      {"copy_image_png", R"({"bytes":[1,2]})", false, R"("no clipboard is available")"},
      {"read_clipboard_text", R"({"selection":"primary"})", false, R"("no clipboard is available")"},
      {"open_url", R"({"url":"http://nimbolux.app"})", false, R"("blocked url")"},
      {"open_url", R"({"url":"https://nimbolux.app/docs"})", true, "null"},
  };
  for (const auto& k : cases) {
    auto a = c.call(k.name, k.args);
    // A command missing from the table gives no answer at all, and the lines below would then read
    // an empty optional.
    ASSERT_TRUE(a) << k.name;
    EXPECT_EQ(a->ok, k.ok) << k.name << " " << a->text();
    std::string expected = k.expected;
    // The star is dropped and the answer cut to the same length, which makes this a prefix
    // comparison. The other rows must match in full.
    if (!expected.empty() && expected.back() == '*') {
      expected.pop_back();
      EXPECT_EQ(a->text().substr(0, expected.size()), expected) << k.name;
    } else {
      EXPECT_EQ(a->text(), expected) << k.name;
    }
  }
  std::error_code ec;
  // Kept out of the table because the expected text is known only at run time: the working
  // directory of the test process.
  EXPECT_EQ(c.call("default_project", "{}")->value, std::filesystem::current_path(ec).string());

  // A local shell session through its whole life, then the session rows on an unknown id.
  const auto created = c.call("create_session", R"({"opts":{"id":"t1","tool":"shell","rows":24,"cols":80}})");
  // The rows below all speak to session t1, so there is no point in going on if it did not start.
  ASSERT_TRUE(created->ok) << created->text();
  EXPECT_EQ(created->value["mode"], "local");
  // The rows are one sequence on one session. Writing "exit" may end the shell, but the id stays
  // known until close_session, so the resize and the state query still succeed. A local session
  // has no relay state, hence null, and no workspace terminal, hence the five refusals. After the
  // close the same write that worked before finds no session.
  const std::tuple<const char*, const char*, bool, const char*> session_cases[] = {
      {"write_session", R"({"id":"t1","data":"exit\n"})", true, "null"},
      {"resize_session", R"({"id":"t1","rows":30,"cols":100})", true, "null"},
      {"get_relay_state", R"({"id":"t1"})", true, "null"},
      {"attach_workspace_terminal", R"({"id":"t1"})", false, R"("session t1 has no workspace terminal bridge")"},
      {"detach_workspace_terminal", R"({"id":"t1"})", false, R"("session t1 has no workspace terminal bridge")"},
      {"resize_workspace_terminal", R"({"id":"t1","rows":1,"cols":2})", false,
       R"("session t1 has no workspace terminal bridge")"},
      {"write_workspace_terminal", R"({"id":"t1","data":[1]})", false,
       R"("session t1 has no workspace terminal bridge")"},
      {"close_workspace_terminal", R"({"id":"t1"})", false, R"("session t1 has no workspace terminal bridge")"},
      {"close_session", R"({"id":"t1"})", true, "null"},
      {"write_session", R"({"id":"t1","data":"x"})", false, R"("unknown session t1")"},
  };
  for (const auto& [name, args, ok, expected] : session_cases) {
    auto a = c.call(name, args);
    EXPECT_EQ(a->ok, ok) << name;
    EXPECT_EQ(a->text(), expected) << name;
  }

  // The side-panel rows reach the panel module: past the argument rules, a missing project is refused.
  const std::pair<const char*, const char*> stand_ins[] = {
      {"list_workspace_entries", R"({"project":"p","relativePath":"","offset":0,"limit":1})"},
      {"read_workspace_file", R"({"project":"p","relativePath":"a","maxBytes":1})"},
      {"git_workspace_status", R"({"project":"p"})"},
      {"git_workspace_diff", R"({"project":"p","relativePath":"a","staged":true})"},
      {"git_workspace_commit_diff", R"({"project":"p","commit":"abc"})"},
      {"git_workspace_history", R"({"project":"p","skip":0,"limit":1})"},
      {"git_repository_summary", R"({"project":"p"})"},
      {"git_stage_paths", R"({"project":"p","paths":["a"]})"},
      {"git_unstage_paths", R"({"project":"p","paths":["a"]})"},
      {"git_discard_paths", R"({"project":"p","paths":["a"]})"},
      {"git_apply_patch", R"({"project":"p","patch":"","cached":true,"reverse":false})"},
      {"git_create_commit", R"({"project":"p","message":"m","amend":false})"},
      {"git_commit_action", R"({"project":"p","action":"revert","commit":"abcdef1"})"},
      {"git_reset_to", R"({"project":"p","commit":"abcdef1","mode":"soft"})"},
      {"git_list_refs", R"({"project":"p"})"},
      {"git_checkout_ref", R"({"project":"p","reference":"main","track":false})"},
      {"git_create_branch", R"({"project":"p","name":"b","checkout":true})"},
      {"git_delete_branch", R"({"project":"p","name":"b"})"},
      {"git_rename_branch", R"({"project":"p","name":"b"})"},
      {"git_create_tag", R"({"project":"p","name":"t","target":"HEAD"})"},
      {"git_remote_operation", R"({"project":"p","operation":"fetch","forceWithLease":false})"},
  };
  // The exact refusal is left open. What counts is that each call fails for a reason other than
  // its arguments, which shows that the keys and types in the row are the ones the command
  // expects.
  for (const auto& [name, args] : stand_ins) {
    auto a = c.call(name, args);
    ASSERT_TRUE(a) << name;
    EXPECT_FALSE(a->ok) << name;
    EXPECT_EQ(a->text().find("invalid args"), std::string::npos) << name << " " << a->text();
  }
  // Guards against a command without a row: 20 table rows less the repeated open_url, plus
  // default_project, plus 10 session commands (create_session and nine distinct names, as
  // write_session appears twice), plus 21 side-panel rows make 51.
  EXPECT_EQ(std::size(cases) - 1 /* open_url twice */ + 1 /* default_project */ + 10 /* sessions */ +
                std::size(stand_ins),
            kCommandCount);
}

// The page names the selection; the window's reader gets it decoded and its answer goes back as is.
TEST(Dispatcher, ClipboardReadAsksTheNamedSelection) {
  Caller c;
  // Needs no lock: call() waits for its answer before it returns, so the reader's runs never
  // overlap and each has finished before the vector is read.
  std::vector<ClipboardSelection> asked;
  c.services.read_clipboard_text = [&](ClipboardSelection s) -> CommandResult<std::optional<std::string>> {
    asked.push_back(s);
    // The third request fails whatever selection it names, which lets the same arguments first
    // succeed with nothing and then be refused.
    if (asked.size() == 3) return fail("the clipboard's owner did not answer");
    if (s == ClipboardSelection::primary) return std::optional<std::string>("selected words");
    return std::optional<std::string>();
  };
  EXPECT_EQ(c.call("read_clipboard_text", R"({"selection":"primary"})")->text(), R"("selected words")");
  // An empty clipboard is a success with null, distinct from the failure that follows.
  EXPECT_EQ(c.call("read_clipboard_text", R"({"selection":"clipboard"})")->text(), "null");
  auto refused = c.call("read_clipboard_text", R"({"selection":"clipboard"})");
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->text(), R"("the clipboard's owner did not answer")");
  // Shows that each name was decoded to its own selection and that the reader ran exactly once per
  // call, including the one that failed.
  EXPECT_EQ(asked, (std::vector<ClipboardSelection>{ClipboardSelection::primary, ClipboardSelection::clipboard,
                                                     ClipboardSelection::clipboard}));
}

TEST(Dispatcher, DecodingTextsNameTheFirstFailingKey) {
  FixtureHome home;
  Caller c;
  // Each row pins the full error text, which names the argument and the command and then the
  // reason. Numbers are neither wrapped nor rounded: 70000 is above the u16 limit of 65535, -1 is
  // below it, and 1.5 is no u64. A record may also be given as an array of its fields in order, so
  // there the length is checked: five values are too many for ClearOpts, and one is too few for
  // CustomToolDto.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"write_session", "{}",
       "invalid args `id` for command `write_session`: command write_session missing required key id"},
      {"git_create_branch", R"({"project":"p","name":"b","startPoint":5,"checkout":true})",
       "invalid args `startPoint` for command `git_create_branch`: invalid type: integer `5`, expected a string"},
      {"resize_session", R"({"id":"a","rows":70000,"cols":1})",
       "invalid args `rows` for command `resize_session`: invalid value: integer `70000`, expected u16"},
      {"resize_session", R"({"id":"a","rows":-1,"cols":1})",
       "invalid args `rows` for command `resize_session`: invalid value: integer `-1`, expected u16"},
      {"list_workspace_entries", R"({"project":"p","relativePath":"","offset":1.5,"limit":1})",
       "invalid args `offset` for command `list_workspace_entries`: invalid type: floating point `1.5`, expected u64"},
      {"render_qr", R"(not json)",
       "invalid args `data` for command `render_qr`: command render_qr expected a value for key data but the IPC "
       "call used a bytes payload"},
      // An array payload: every required key is missing.
      {"revoke_pairing", R"(["p","codex"])",
       "invalid args `project` for command `revoke_pairing`: command revoke_pairing missing required key project"},
      {"clear_sensitive_data", R"({"opts":{"pairings":"yes"}})",
       "invalid args `opts` for command `clear_sensitive_data`: invalid type: string \"yes\", expected a boolean"},
      {"clear_sensitive_data", R"({"opts":null})",
       "invalid args `opts` for command `clear_sensitive_data`: invalid type: null, expected struct ClearOpts"},
      {"clear_sensitive_data", R"({"opts":[true,false,false,false,true]})",
       "invalid args `opts` for command `clear_sensitive_data`: invalid length 5, expected fewer elements in array"},
      {"read_clipboard_text", R"({"selection":"secondary"})",
       "invalid args `selection` for command `read_clipboard_text`: expected `clipboard` or `primary`"},
      {"save_config", R"({"config":5})",
       "invalid args `config` for command `save_config`: invalid type: integer `5`, expected struct ConfigDto"},
      {"save_config", R"({"config":{"tools":[{"name":"x"}]}})",
       "invalid args `config` for command `save_config`: missing field `cmd`"},
      {"save_config", R"({"config":{"tools":[["x"]]}})",
       "invalid args `config` for command `save_config`: invalid length 1, expected struct CustomToolDto with 4 "
       "elements"},
      {"save_config", R"({"config":{"return_to_launcher":"no"}})",
       "invalid args `config` for command `save_config`: invalid type: string \"no\", expected a boolean"},
      // A key given twice in a record refuses the call, however the last value would have read.
      {"create_session", R"({"opts":{"id":"dup","tool":"nonexistent","tool":"shell","rows":24,"cols":80}})",
       "invalid args `opts` for command `create_session`: duplicate field `tool`"},
      {"create_session", R"({"opts":{"id":"a","tool":"x","rows":1,"cols":1},"opts":{"id":"b","tool":"shell","rows":1,"cols":1}})",
       "invalid args `opts` for command `create_session`: duplicate field `opts`"},
      {"save_config", R"({"config":{"default_tool":"codex","default_tool":"claude"}})",
       "invalid args `config` for command `save_config`: duplicate field `default_tool`"},
      {"save_config", R"({"config":{"tools":[{"name":"x","cmd":"a","cmd":"b"}]}})",
       "invalid args `config` for command `save_config`: duplicate field `cmd`"},
  };
  for (const auto& [name, args, expected] : cases) {
    auto a = c.call(name, args);
    ASSERT_TRUE(a) << name;
    EXPECT_FALSE(a->ok) << name;
    // Compares the value itself and not text(), which would add JSON quotes and escape those
    // inside the message.
    EXPECT_EQ(a->value, expected) << name << " " << args;
  }
  // A null optional string is none: the call gets past the argument rules to the project check.
  const auto branch = c.call("git_create_branch", R"({"project":"p","name":"b","startPoint":null,"checkout":true})");
  // The call may still fail on the project "p", so only the absence of an argument error is
  // checked.
  EXPECT_EQ(branch->text().find("invalid args"), std::string::npos) << branch->text();
  // Extra keys are ignored.
  EXPECT_TRUE(c.call("render_qr", R"({"data":"x","extra":1})")->ok);
  // A repeat outside a record that refuses them is the reader's own business: the last value holds.
  EXPECT_TRUE(c.call("render_qr", R"({"data":"x","data":"y","extra":{"a":1,"a":2}})")->ok);
}

}  // namespace
}  // namespace nimbolux::desktop
