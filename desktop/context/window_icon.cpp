/*
 * Decodes the bytes of a picture into tightly packed RGBA pixels with gdk-pixbuf. The loader gets
 * all bytes in one write and is then closed; on the way its size-prepared signal lets a callback
 * stop a picture that is too large and report that through a flag on the decoder's stack. What was
 * loaded is then checked, given an alpha channel and copied out row by row.
 */
#include "desktop/context/window_icon.h"

#include <cstring>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "desktop/platform/glib_handles.h"

namespace drive {

namespace {

constexpr int largest_side = 1024;

// Called by the loader once it knows the size; `data` points to the caller's flag. A side of 1024
// passes, 1025 does not.
void refuse_large(GdkPixbufLoader* loader, int width, int height, gpointer data)
{
    if (width > largest_side || height > largest_side || width <= 0 || height <= 0) {
        *static_cast<bool*>(data) = true;
        // A size of 0 makes the loader stop before it allocates the picture.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

}

Result<RgbaImage> decode_window_icon(std::string_view bytes)
{
    GObjectHandle<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool too_large = false;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuse_large), &too_large);
    GError* raw = nullptr;
    bool written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<guchar const*>(bytes.data()), bytes.size(), &raw);
    GErrorHandle write_error(raw);
    raw = nullptr;
    // Closed in every case, so the loader never warns about being dropped while open.
    bool closed = gdk_pixbuf_loader_close(loader.get(), &raw);
    GErrorHandle close_error(raw);
    // Tested before the loader's own errors, because a refused picture can also make the loader
    // fail and would then be reported as no picture at all.
    if (too_large)
        return fail(CoreError::invalid_value("the picture is larger than " + std::to_string(largest_side) + " pixels a side"));
    // Borrowed from the loader, so it is not put in a handle; the copy made by
    // gdk_pixbuf_add_alpha below is owned here.
    GdkPixbuf* loaded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!written || !closed || loaded == nullptr) {
        GError* error = write_error ? write_error.get() : close_error.get();
        return fail(CoreError::invalid_value(std::string("not a picture: ") + (error ? error->message : "nothing decoded")));
    }
    if (gdk_pixbuf_get_colorspace(loaded) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(loaded) != 8)
        return fail(CoreError::invalid_value("not an 8-bit RGB picture"));
    GObjectHandle<GdkPixbuf> pixbuf(gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0));
    if (!pixbuf)
        return fail(CoreError::invalid_value("the picture could not be converted"));
    RgbaImage image;
    image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf.get()));
    image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf.get()));
    // Source rows may be padded, so they are `stride` bytes apart, while the result packs them: at
    // a width of 3, row 2 is copied from offset 2 * stride to offset 24.
    int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guchar const* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    size_t row_bytes = size_t(image.width) * 4;
    image.rgba.resize(row_bytes * image.height);
    for (uint32_t row = 0; row < image.height; ++row)
        std::memcpy(image.rgba.data() + row * row_bytes, pixels + size_t(row) * size_t(stride), row_bytes);
    return image;
}

}
