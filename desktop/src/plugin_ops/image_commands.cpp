/*
 * Turns file bytes, an image file or raw pixels from the page into RGBA pixbufs kept in the shared
 * resource table, and answers with the table's id. Both decoding commands end in add_image, which
 * brings the picture to RGBA; raw pixels are RGBA already and go straight into the table. The
 * reading commands find the image again by that id, and image_of does the same lookup for an image
 * passed as an argument.
 */
#include "plugin_ops/image_commands.h"

#include "plugin_ops/front_end_path.h"
#include "plugin_ops/plugin_args.h"
#include "webview/gobject_ref.h"

namespace nv {
namespace {

using webview::CommandCall;
using webview::CommandResult;
using json = nlohmann::json;

// Bounds an image the page asks for, so one call cannot take the window's memory.
constexpr uint64_t kMaxPixels = 8192ull * 8192ull;

// Takes over the caller's reference to pixbuf and releases it on success and failure alike.
// gdk_pixbuf_add_alpha makes a new pixbuf even when the source already has alpha, so the original
// is never the one stored.
CommandResult add_image(PluginResources& resources, GdkPixbuf* pixbuf) {
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  if (!rgba) return Error("the image could not be converted to RGBA");
  return json(resources.add(std::make_shared<PluginImage>(rgba)));
}

Result<std::vector<uint8_t>> bytes_arg(const CommandCall& call, const char* key) {
  const json* v = arg_member(call, key);
  if (!v || !v->is_array()) return bad_arg(call, key, "expected a list of bytes");
  std::vector<uint8_t> out;
  out.reserve(v->size());
  for (const json& b : *v) {
    // Only whole numbers from 0 to 255 are taken: 256, -1 or 1.5 fails the whole list instead of
    // being cut to a byte.
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
      return bad_arg(call, key, "expected a list of bytes");
    out.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  return out;
}

CommandResult from_bytes(const CommandCall& call, PluginResources& resources) {
  auto bytes = bytes_arg(call, "bytes");
  if (!bytes) return bytes.error();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    // GdkPixbuf warns about a loader that is finalized without being closed, so it is closed on
    // this path too. Passing null for the error keeps the text of the first failure.
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return Error("not an image: " + webview::take_error_text(error));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  // The loader owns the pixbuf it returns, so a separate reference must be taken before the loader
  // is released.
  if (pixbuf) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (!pixbuf) return Error("not an image");
  return add_image(resources, pixbuf);
}

CommandResult from_path(const CommandCall& call, PluginResources& resources) {
  auto text = arg_text(call, "path");
  if (!text) return text.error();
  auto path = validate_front_end_path(*text);
  if (!path) return path.error();
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path->c_str(), &error);
  if (!pixbuf) return Error("cannot read the image: " + webview::take_error_text(error));
  return add_image(resources, pixbuf);
}

CommandResult from_pixels(const CommandCall& call, PluginResources& resources) {
  auto width = arg_rid(call, "width");
  if (!width) return width.error();
  auto height = arg_rid(call, "height");
  if (!height) return height.error();
  // One side is widened first so the product cannot wrap: 65536 x 65536 is 4294967296 here and is
  // refused, where a 32-bit product would be 0.
  if (*width == 0 || *height == 0 || uint64_t{*width} * *height > kMaxPixels) {
    return Error("an image needs a width and height from 1 to 8192");
  }
  auto rgba = bytes_arg(call, "rgba");
  if (!rgba) return rgba.error();
  // The pixbuf will read height rows of width x 4 bytes from this block, so the size must match
  // exactly: a 2 x 3 image takes 24 bytes.
  if (rgba->size() != uint64_t{*width} * *height * 4) {
    return Error("the pixels must hold width x height x 4 bytes");
  }
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so both the
  // vector and this reference can go afterwards.
  GBytes* data = g_bytes_new(rgba->data(), rgba->size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(data, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(*width),
                                static_cast<int>(*height), static_cast<int>(*width * 4));
  g_bytes_unref(data);
  return json(resources.add(std::make_shared<PluginImage>(pixbuf)));
}

Result<std::shared_ptr<PluginImage>> image_arg(const CommandCall& call,
                                               const PluginResources& resources) {
  auto rid = arg_rid(call);
  if (!rid) return rid.error();
  auto image = resources.get<PluginImage>(*rid);
  if (!image) return Error("no image with the resource id " + std::to_string(*rid));
  return image;
}

CommandResult rgba(const CommandCall& call, PluginResources& resources) {
  auto image = image_arg(call, resources);
  if (!image) return image.error();
  GdkPixbuf* p = (*image)->pixbuf;
  int w = gdk_pixbuf_get_width(p);
  int h = gdk_pixbuf_get_height(p);
  int stride = gdk_pixbuf_get_rowstride(p);
  const guint8* px = gdk_pixbuf_read_pixels(p);
  json out = json::array();
  for (int y = 0; y < h; ++y) {
    // Rows are stepped by the stride, which may exceed w x 4 because of padding; only the pixel
    // bytes of each row are sent.
    for (int x = 0; x < w * 4; ++x) out.push_back(px[y * stride + x]);
  }
  return out;
}

CommandResult size(const CommandCall& call, PluginResources& resources) {
  auto image = image_arg(call, resources);
  if (!image) return image.error();
  return json{{"width", gdk_pixbuf_get_width((*image)->pixbuf)},
              {"height", gdk_pixbuf_get_height((*image)->pixbuf)}};
}

}  // namespace

std::shared_ptr<PluginImage> image_of(const PluginResources& resources, const json& value) {
  uint64_t rid = 0;
  if (value.is_number_unsigned()) {
    rid = value.get<uint64_t>();
  } else if (value.is_object() && value.contains("rid") && value["rid"].is_number_unsigned()) {
    rid = value["rid"].get<uint64_t>();
  }
  // 0 stands for no id. The upper bound comes before the cast, which would otherwise turn
  // 4294967297 into id 1.
  if (rid == 0 || rid > UINT32_MAX) return nullptr;
  return resources.get<PluginImage>(static_cast<uint32_t>(rid));
}

void register_image_commands(webview::App& app, std::shared_ptr<PluginResources> resources) {
  auto add = [&](const char* name, CommandResult (*op)(const CommandCall&, PluginResources&)) {
    app.add_command(name, {}, [resources, op](const CommandCall& c) { return op(c, *resources); });
  };
  add("plugin:image|from_bytes", &from_bytes);
  add("plugin:image|from_path", &from_path);
  add("plugin:image|new", &from_pixels);
  add("plugin:image|rgba", &rgba);
  add("plugin:image|size", &size);
}

}  // namespace nv
