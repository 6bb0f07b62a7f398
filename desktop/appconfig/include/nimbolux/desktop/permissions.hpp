#pragma once
// Which shell operations the page may call. Operations are named as the page invokes them,
// "plugin:<area>|<operation>" (for example "plugin:window|hide"); application commands bypass this.
#include <span>
#include <string_view>

namespace nimbolux::desktop {

struct ShellCall {
  std::string_view window_label;  // the calling window
  bool own_page = false;          // the call comes from the application's embedded page
  std::string_view operation;
};

bool is_shell_operation(std::string_view name);

// True when the operation is granted to the calling window and the call comes from the own page.
bool admit_shell_operation(const ShellCall& call);

// The granted operations, for listings and tests.
std::span<const std::string_view> granted_operations();

}  // namespace nimbolux::desktop
