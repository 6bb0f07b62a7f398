// "write_text_file" and "open_url": the two commands that reach outside the
// application's own files, each kept to what the user chose.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbolux/result.hpp"

namespace nimbolux::desktop {

// The product's own web pages; every other URL is refused with "blocked url".
struct UrlPolicy {
  std::vector<std::string> allowed_url_hosts{"nimbolux.app", "www.nimbolux.app", "docs.nimbolux.app",
                                             "nimbolux.dev"};
  std::vector<std::string> allowed_exact_urls{"https://github.com/nimbolux/nimbolux"};
};

// Blanks and control characters refuse a URL before the host lists are consulted.
bool url_allowed(const UrlPolicy& policy, std::string_view url);

// A link the user clicked in terminal output: opened in the default browser when it is an http or
// https URL with a host and no blank or control character; any other scheme stays closed.
bool external_link_allowed(std::string_view uri);

// Starts `opener` with the URL as its only argument and reaps it in the
// background, so no click leaves a zombie; the opener is not waited for.
Result<void> open_url(const UrlPolicy& policy, const std::string& opener, const std::string& url);

// Paths the native save dialog returned, each good for one write.
class SaveGrants {
 public:
  void grant(std::filesystem::path path);
  // True (and forgotten) when the dialog returned exactly this path.
  bool take(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> paths_;
};

// Writes the text to a sibling temporary file and renames it over the path,
// so a failed save leaves the old file; refused unless the dialog chose the path.
Result<void> write_text_file(SaveGrants& grants, const std::string& path, std::string_view contents);

}  // namespace nimbolux::desktop
