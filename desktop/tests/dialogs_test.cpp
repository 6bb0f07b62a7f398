/*
 * Checks how the page's dialog calls are turned from JSON into requests, and how a request is
 * turned into the record that stands for a native chooser. Arguments are parsed from text and
 * given to a decoder, which returns either a request or an error naming the command and the bad
 * option. Accepted requests go on to chooser_record, whose dumped text is compared whole, key
 * order included. No dialog is opened, and just the last test touches the disk, in its own
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "nimbolux/desktop/dialogs.hpp"
#include "cli_test_support.hpp"

namespace nd = nimbolux::desktop;
using nlohmann::json;

namespace {

// One row of the table below. The defaults describe a request with nothing set, so a row names
// only what differs. For a refused call just args, ok and error are looked at.
struct OpenCase {
  const char* args;
  bool ok;
  bool directory = false;
  bool multiple = false;
  const char* default_path = nullptr;
  std::size_t filters = 0;
  const char* error = "";  // a part of the refusal
};

}  // namespace

TEST(DialogDecoders, OpenReadsThePagesOptions) {
  // Missing options, null and an empty object all mean the defaults, while a value of the wrong
  // type is refused rather than converted: "yes" and 1 are not booleans. A filter needs its
  // extensions, and they must be strings.
  const OpenCase cases[] = {
      // What the launcher's Browse sends.
      {R"({"options":{"directory":true,"multiple":false}})", true, true, false},
      {R"({"options":{"multiple":true,"defaultPath":"/home/u","title":"Pick",
           "filters":[{"name":"Text","extensions":["txt","md"]}]}})", true, false, true, "/home/u", 1},
      {R"({})", true},
      {R"({"options":null})", true},
      {R"({"options":{}})", true},
      // Top-level keys are not options: the page never sends them so.
      {R"({"directory":true})", true, false},
      {R"({"options":{"directory":"yes"}})", false, false, false, nullptr, 0, "directory"},
      {R"({"options":{"multiple":1}})", false, false, false, nullptr, 0, "multiple"},
      {R"({"options":{"defaultPath":5}})", false, false, false, nullptr, 0, "defaultPath"},
      {R"({"options":{"title":[]}})", false, false, false, nullptr, 0, "title"},
      {R"({"options":{"filters":{"name":"x"}}})", false, false, false, nullptr, 0, "filters"},
      {R"({"options":{"filters":[{"name":"x"}]}})", false, false, false, nullptr, 0, "filters"},
      {R"({"options":{"filters":[{"name":"x","extensions":[1]}]}})", false, false, false, nullptr, 0, "filters"},
      {R"({"options":"directory"})", false, false, false, nullptr, 0, "options"},
      {R"([1])", false, false, false, nullptr, 0, "options"},
  };
  for (const auto& c : cases) {
    const auto got = nd::decode_open_dialog(json::parse(c.args));
    // It must stop the test here, since a mismatch would have the lines below read a request that
    // does not exist or an error that is not there.
    ASSERT_EQ(got.ok(), c.ok) << c.args;
    if (!c.ok) {
      EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
      EXPECT_NE(got.error().message.find("plugin:dialog|open"), std::string::npos) << got.error().message;
      continue;
    }
    EXPECT_EQ(got->directory, c.directory) << c.args;
    EXPECT_EQ(got->multiple, c.multiple) << c.args;
    // The null pointer in a row stands for an absent path and has to be tested first, as a
    // std::string cannot be built from it.
    EXPECT_EQ(got->default_path, c.default_path ? std::optional<std::string>(c.default_path) : std::nullopt) << c.args;
    EXPECT_EQ(got->filters.size(), c.filters) << c.args;
  }
}

TEST(DialogDecoders, SaveProposesTheFileNameAndFilter) {
  // What the diagnostics export sends.
  const auto got = nd::decode_save_dialog(json::parse(
      R"({"options":{"defaultPath":"nimbolux-diagnostics-20260101-120000.txt","filters":[{"name":"Text","extensions":["txt"]}]}})"));
  ASSERT_TRUE(got.ok());
  // The proposed path is a bare file name, so defaultPath and currentName come out the same. The
  // absent title is written as null instead of being left out.
  const auto record = nd::chooser_record(*got);
  EXPECT_EQ(record.dump(), R"({"kind":"chooser","action":"save","title":null,"multiple":false,)"
                           R"("defaultPath":"nimbolux-diagnostics-20260101-120000.txt",)"
                           R"("currentName":"nimbolux-diagnostics-20260101-120000.txt",)"
                           R"("filters":[{"name":"Text","extensions":["txt"]}]})");
  EXPECT_FALSE(nd::decode_save_dialog(json::parse(R"({"options":{"defaultPath":true}})")).ok());
  EXPECT_FALSE(nd::decode_save_dialog(json::parse(R"({"options":{"filters":"txt"}})")).ok());

  struct Start {
    const char* path;
    std::optional<std::string> folder, name;
  };
  // The path is split at its last slash: "/tmp/x/report.txt" gives folder "/tmp/x" and name
  // "report.txt". A file directly under the root keeps "/" as its folder, a trailing slash means
  // there is no name, and an empty path gives neither.
  const Start starts[] = {
      {"report.txt", std::nullopt, "report.txt"},
      {"/tmp/x/report.txt", "/tmp/x", "report.txt"},
      {"/report.txt", "/", "report.txt"},
      {"/tmp/x/", "/tmp/x", std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& s : starts) {
    const auto start = nd::save_start(nd::SaveDialogRequest{s.path, {}, {}});
    EXPECT_EQ(start.folder, s.folder) << s.path;
    EXPECT_EQ(start.name, s.name) << s.path;
  }
}

TEST(DialogDecoders, FolderChooserIsRecordedAsSuch) {
  const auto got = nd::decode_open_dialog(json::parse(R"({"options":{"directory":true,"multiple":false}})"));
  ASSERT_TRUE(got.ok());
  // A folder chooser has its own action, "select-folder", and nothing to propose: path and name
  // are null, and the filters are an empty list, not null.
  EXPECT_EQ(nd::chooser_record(*got).dump(), R"({"kind":"chooser","action":"select-folder","title":null,"multiple":false,)"
                                              R"("defaultPath":null,"currentName":null,"filters":[]})");
}

TEST(DialogDecoders, MessageNeedsItsText) {
  // One decoder serves several message commands, so the caller passes the command's name along.
  // The text is required and must be a string; a title cannot take its place.
  EXPECT_EQ(nd::decode_message_dialog("plugin:dialog|ask", json::parse(R"({"message":"Sure?","title":"Q"})"))->title, "Q");
  EXPECT_FALSE(nd::decode_message_dialog("plugin:dialog|ask", json::parse(R"({"title":"Q"})")).ok());
  EXPECT_FALSE(nd::decode_message_dialog("plugin:dialog|message", json::parse(R"({"message":3})")).ok());
}

TEST(DialogDecoders, TestRecordAppendsOneLinePerCall) {
  nimbolux::cli::testing::TempDir dir;
  const std::string file = (dir.path() / "record.jsonl").string();
  // The first call has to create the file and the second must add to it without truncating.
  nd::append_test_record(file, nd::Json{{"kind", "launch_uri"}, {"uri", "https://a.example/"}});
  nd::append_test_record(file, nd::Json{{"kind", "launch_uri"}, {"uri", "http://b.example/"}});
  std::ifstream in(file);
  std::string a, b, c;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, R"({"kind":"launch_uri","uri":"https://a.example/"})");
  EXPECT_EQ(b, R"({"kind":"launch_uri","uri":"http://b.example/"})");
  // A third read fails only if the file ends right after the second line's newline, so an extra or
  // blank line would be caught here.
  EXPECT_FALSE(std::getline(in, c));
}
