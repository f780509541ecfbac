// Build-time tool: renders the SVG product icon at one size, as PNG or as raw RGBA.
// Usage: render_icon ICON.svg SIZE OUT.png|OUT.rgba
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: render_icon ICON.svg SIZE OUT.png|OUT.rgba\n");
    return 2;
  }
  const int size = std::stoi(argv[2]);
  const std::string out = argv[3];
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(argv[1], size, size, FALSE, &error);
  if (!pixbuf) {
    std::fprintf(stderr, "render_icon: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  if (!gdk_pixbuf_get_has_alpha(pixbuf)) {
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
    g_object_unref(pixbuf);
    pixbuf = with_alpha;
  }
  bool ok = true;
  if (out.size() > 5 && out.substr(out.size() - 5) == ".rgba") {
    // Tightly packed rows: the window icon is exactly size * size * 4 bytes.
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < size; ++y) {
      file.write(reinterpret_cast<const char*>(pixels + y * stride), size * 4);
    }
    ok = static_cast<bool>(file);
  } else {
    ok = gdk_pixbuf_save(pixbuf, out.c_str(), "png", &error, nullptr);
    if (!ok) {
      std::fprintf(stderr, "render_icon: %s\n", error->message);
      g_error_free(error);
    }
  }
  g_object_unref(pixbuf);
  return ok ? 0 : 1;
}
