/*
 * Checks the compiled-in context, the embedded page files, the headers sent with them and the
 * shell permission list. The asset tests go through the real embedded table, so they need a build
 * with the page in it, and the logo test also reads the page's source directory. Values such as
 * the version, the number of granted operations and the window size are repeated here as literals,
 * so a deliberate change to one of them has to be made in both places.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nimbolux/desktop/app_context.hpp"
#include "nimbolux/desktop/embedded_assets.hpp"
#include "nimbolux/desktop/permissions.hpp"

namespace nd = nimbolux::desktop;

namespace {

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector rather than an error, so a wrong path shows up as a failed comparison.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the string from the body's full range, so a zero byte would not cut it short.
std::string text_of(const nd::ServedAsset& a) { return {a.body.begin(), a.body.end()}; }

}  // namespace

TEST(AppContext, CarriesTheCompiledInValues) {
  const auto c = nd::build_app_context();
  EXPECT_EQ(c.product_name, "Nimbolux");
  EXPECT_EQ(c.version, "0.1.7");
  EXPECT_EQ(c.identifier.size(), 15u);
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.page, "index.html");
  EXPECT_EQ(c.window.title, "Nimbolux");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1040, 700));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(720, 480));
  // build_app_context() sets only the label, page, title and sizes of the window. This and the
  // flags below therefore pin the defaults of WindowConfig.
  EXPECT_FALSE(c.window.centered);
  EXPECT_TRUE(c.window.resizable && c.window.maximizable && c.window.minimizable && c.window.closable);
  EXPECT_TRUE(c.window.decorations);
  EXPECT_FALSE(c.window.fullscreen || c.window.always_on_top || c.window.transparent || c.window.zoom_hotkeys);
  EXPECT_EQ(c.package.name, "Nimbolux");
  EXPECT_EQ(c.package.version, (nd::SemVer{0, 1, 7}));
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.crate_name, "nimbolux-gui");
  ASSERT_EQ(c.bundle_icons.size(), 5u);
  EXPECT_EQ(c.bundle_icons.front(), "icons/32x32.png");
  ASSERT_EQ(c.updater.endpoints.size(), 2u);
  for (const auto& e : c.updater.endpoints) {
    EXPECT_TRUE(e.starts_with("https://")) << e;
    EXPECT_TRUE(e.ends_with("/update/gui.json")) << e;
  }
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.icon.width, 32);
  // 32 × 32 pixels of four bytes each.
  EXPECT_EQ(c.icon.rgba.size(), 4096u);
  EXPECT_EQ(c.assets.size(), nd::embedded_assets().size());
}

TEST(EmbeddedAssets, LogoIsServedByteForByte) {
  const auto logo = nd::lookup_asset("/logo.png");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->content_type, "image/png");
  // Compares with the source file instead of a stored checksum, so replacing the logo needs a
  // rebuild but no change here.
  EXPECT_EQ(logo->body, read_file(NIMBOLUX_WEB_SOURCE_DIR "/public/logo.png"));
}

TEST(EmbeddedAssets, PageScriptAndStyleAreStoredCompressedAndServedWithTheirTypes) {
  const auto index = nd::lookup_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  const std::string html = text_of(*index);
  EXPECT_NE(html.find("<title>Nimbolux</title>"), std::string::npos);
  // The page carries the policy in its own text as well as in the header. This fails when the
  // constant and the built page drift apart.
  EXPECT_NE(html.find(std::string(nd::kContentSecurityPolicy)), std::string::npos);
  // Matches only a tag without attributes; one that loads a file through src does not count.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script";
  int scripts = 0, styles = 0;
  for (const auto& a : nd::embedded_assets()) {
    // Brotli can make data that is already compact slightly larger, so a stream may exceed its
    // file by up to 63 bytes.
    EXPECT_LT(a.brotli.size(), a.size + 64) << a.path;
    // Looking up each entry by its own path also exercises the table's order, since the binary
    // search can miss entries that are out of place.
    const auto served = nd::lookup_asset(a.path);
    ASSERT_TRUE(served) << a.path;
    EXPECT_EQ(served->body.size(), a.size);
    if (a.path.starts_with("/assets/") && a.path.ends_with(".js")) {
      ++scripts;
      EXPECT_EQ(a.content_type, "text/javascript; charset=utf-8");
      EXPECT_NE(html.find(std::string(a.path)), std::string::npos) << "the page loads " << a.path;
    }
    if (a.path.ends_with(".css")) {
      ++styles;
      EXPECT_EQ(a.content_type, "text/css; charset=utf-8");
    }
  }
  // Exactly one script and one style sheet are expected, so splitting the page's build into
  // several chunks fails here.
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

TEST(EmbeddedAssets, LookupIsByExactPath) {
  EXPECT_TRUE(nd::lookup_asset("/"));
  // Covers an unknown file, a missing leading slash, a query string, different case, a parent
  // directory step, a doubled slash, a trailing slash and an empty path. None of them is
  // normalised before the lookup.
  for (const char* path : {"/nope.js", "index.html", "/index.html?x=1", "/INDEX.HTML", "/../index.html",
                           "//index.html", "/logo.png/", ""}) {
    EXPECT_FALSE(nd::lookup_asset(path)) << path;
  }
}

// Both hosts send this answer; a nosniff response without its Content-Type among the headers is a
// style sheet WebKit refuses.
TEST(EmbeddedAssets, EveryAnswerCarriesItsTypeAndThePolicyAmongItsHeaders) {
  // The style sheet's path is taken from the table instead of being written out. Without a style
  // sheet it would stay empty, and the case that expects status 200 for it would fail.
  std::string style;
  for (const auto& a : nd::embedded_assets())
    if (a.path.ends_with(".css")) style = a.path;
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8"},
      {"/index.html", 200, "text/html; charset=utf-8"},
      {style, 200, "text/css; charset=utf-8"},
      {"/logo.png", 200, "image/png"},
      {"/nope.css", 404, "text/plain; charset=utf-8"},
      {"/index.html?x=1", 404, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto answer = nd::page_asset_response(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.reason, c.status == 200 ? "OK" : "Not Found") << c.path;
    ASSERT_FALSE(answer.headers.empty());
    // Pins the position as well as the value: Content-Type has to be the first header.
    EXPECT_EQ(answer.headers.front(), (std::pair<std::string, std::string>{"Content-Type", c.type})) << c.path;
    // Asked for in lower case on purpose, to cover the case-insensitive comparison in
    // header_value().
    EXPECT_EQ(nd::header_value(answer, "content-type"), c.type) << c.path;
    EXPECT_EQ(nd::header_value(answer, "X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(nd::header_value(answer, "Content-Security-Policy"), nd::kContentSecurityPolicy) << c.path;
    EXPECT_EQ(nd::header_value(answer, "Access-Control-Allow-Origin"), "nimbolux-app://localhost") << c.path;
    EXPECT_EQ(nd::header_value(answer, "Cache-Control"), "no-store") << c.path;
    // header_value() returns the first match only, so a duplicate Content-Type would go unnoticed
    // without this count.
    int types = 0;
    for (const auto& [name, value] : answer.headers) types += name == "Content-Type";
    EXPECT_EQ(types, 1) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(answer.body, nd::lookup_asset(c.path)->body) << c.path;
    }
  }
  EXPECT_NE(nd::kContentSecurityPolicy.find("script-src 'self'"), std::string::npos);
  EXPECT_NE(nd::kContentSecurityPolicy.find("object-src 'none'"), std::string::npos);
}

TEST(EmbeddedAssets, AnyPolicyGoesOutWithTheSameHeaders) {
  // Calls asset_response() directly with a made-up file and a policy other than the page's, which
  // shows that the policy comes from the argument and not from the constant.
  const auto answer = nd::asset_response(nd::ServedAsset{{'x'}, "text/html"}, "default-src 'none'");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(nd::header_value(answer, "Content-Type"), "text/html");
  EXPECT_EQ(nd::header_value(answer, "Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(nd::header_value(answer, "X-Content-Type-Options"), "nosniff");
  // A header that was not set reads as empty.
  EXPECT_EQ(nd::header_value(answer, "Server"), "");
}

TEST(Permissions, AdmitsOnlyGrantedOperationsOfTheMainWindowFromItsOwnPage) {
  struct Case {
    std::string_view op;
    bool admitted;
  };
  const Case cases[] = {
      {"plugin:window|hide", true},
      {"plugin:window|destroy", true},
      {"plugin:event|listen", true},
      {"plugin:app|version", true},
      {"plugin:dialog|open", true},
      {"plugin:dialog|save", true},
      {"plugin:process|restart", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:autostart|is_enabled", true},
      {"plugin:clipboard-manager|write_image", true},
      {"plugin:window|show", false},
      {"plugin:window|set_focus", false},
      {"plugin:window|close", false},
      {"plugin:window|minimize", false},
      {"plugin:window|start_dragging", false},
      {"plugin:clipboard-manager|read_text", false},
      {"plugin:clipboard-manager|read_image", false},
      {"plugin:webview|clear_all_browsing_data", false},
      {"plugin:app|set_app_theme", false},
      {"plugin:shell|open", false},
      {"create_session", false},
  };
  // Each operation is tried three ways. Even a granted one must be refused when either the page or
  // the window is wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(nd::admit_shell_operation({"main", true, c.op}), c.admitted) << c.op;
    EXPECT_FALSE(nd::admit_shell_operation({"main", false, c.op})) << "foreign page: " << c.op;
    EXPECT_FALSE(nd::admit_shell_operation({"second", true, c.op})) << "other window: " << c.op;
  }
  // Changes together with the length of the table in permissions.cpp.
  EXPECT_EQ(nd::granted_operations().size(), 107u);
  EXPECT_FALSE(nd::is_shell_operation("create_session"));
  EXPECT_TRUE(nd::is_shell_operation("plugin:window|hide"));
}
