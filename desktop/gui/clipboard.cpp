#include "clipboard.hpp"

#include <gtk/gtk.h>

namespace nimbolux::desktop {

CommandResult<std::optional<std::string>> read_clipboard_text(ClipboardSelection selection) {
  // The web view's own clipboard reading refuses a page's paste that the user did not make in its
  // editing menu; the terminal's paste reads here instead, whichever program owns the text.
  GtkClipboard* clipboard =
      gtk_clipboard_get(selection == ClipboardSelection::primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("no clipboard is available");
  gchar* text = gtk_clipboard_wait_for_text(clipboard);
  if (!text) return std::optional<std::string>();
  std::string out(text);
  g_free(text);
  return std::optional<std::string>(std::move(out));
}

}  // namespace nimbolux::desktop
