/*
 * Decodes image bytes in memory with a gdk-pixbuf loader and hands the pixels to the clipboard, or
 * answers with the decoder's message when they cannot be read.
 */
#include "clipboard_image.hpp"

#include <gtk/gtk.h>

#include <string>

namespace nimbolux::desktop {

// The image goes to the clipboard as pixels; no file is written on the way.
CommandResult<void> copy_png_to_clipboard(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    std::string text = error ? error->message : "the image could not be decoded";
    if (error) g_error_free(error);
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(text);
  }
  // The loader owns this pixbuf, so it is not released here; the clipboard takes its own
  // reference, and the loader can go right after.
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!image) {
    g_object_unref(loader);
    return fail("the image could not be decoded");
  }
  gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), image);
  g_object_unref(loader);
  return {};
}

}  // namespace nimbolux::desktop
