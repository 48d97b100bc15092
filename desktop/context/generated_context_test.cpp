/*
 * Runs generate_context over web files held in a map and collects its warnings in a vector instead
 * of printing them. Pictures are made in memory with pixels that encode their own position, so a
 * decoded icon can be checked byte by byte. The last test leaves the generator aside and checks
 * the answers of the placeholder files.
 */
#include "desktop/context/generated_context.h"

#include <map>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace drive {
namespace {

// A PNG of width × height whose pixel (x, y) is (x, y, 7, 200).
std::string png(int width, int height, bool alpha = true)
{
    // gdk_pixbuf_new leaves the pixels uninitialised, so the loops below write each of them.
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows can be padded: a row of 3 RGB pixels holds 9 bytes, but the next row may start later,
    // so the offset uses the stride and not width * channels.
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guchar* pixel = pixels + y * stride + x * channels;
            // The cast wraps at 256, so in the picture 2000 wide, column 256 is stored as 0 again.
            pixel[0] = static_cast<guchar>(x);
            pixel[1] = static_cast<guchar>(y);
            pixel[2] = 7;
            if (alpha)
                pixel[3] = 200;
        }
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
    // PNG data contains zero bytes, so the length is passed. The string takes a copy, after which
    // the buffer, which belongs to the caller, can be freed.
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

class MapWebFiles final : public WebFiles {
public:
    explicit MapWebFiles(std::map<std::string, std::string, std::less<>> files)
        : m_files(std::move(files))
    {
    }
    std::optional<std::string> file(std::string_view path) const override
    {
        auto found = m_files.find(path);
        if (found == m_files.end())
            return std::nullopt;
        return found->second;
    }
    // generate_context reads files through file() alone, so an empty answer is enough here.
    WebAnswer answer(std::string_view, std::string_view) const override { return {}; }

private:
    // std::less<> lets find take the string_view directly, without building a string for each
    // lookup.
    std::map<std::string, std::string, std::less<>> m_files;
};

struct Built {
    Result<GeneratedContext> context;
    std::vector<std::string> warnings;
};

Built build(std::map<std::string, std::string, std::less<>> files, BuildSettings settings = built_in_build_settings())
{
    Built built;
    ContextSettings context_settings;
    context_settings.build = std::move(settings);
    // The lambda refers to the local built, so it must not be called after build returns;
    // generate_context calls it only while it runs.
    context_settings.warn = [&built](std::string const& line) { built.warnings.push_back(line); };
    built.context = generate_context(std::make_shared<MapWebFiles>(std::move(files)), context_settings);
    return built;
}

TEST(GeneratedContext, HoldsEveryPartOfTheRecord)
{
    auto built = build({ { "/brand/mark.png", png(256, 256) } });
    ASSERT_TRUE(built.context.has_value()) << built.context.error().to_string();
    auto const& context = *built.context;
    EXPECT_TRUE(built.warnings.empty());
    EXPECT_EQ(context.configuration.identity.product_name, "Tarvik Drive");
    EXPECT_EQ(context.package.name, "Tarvik Drive");
    EXPECT_EQ(context.package.package_name, "rezor-uvurude");
    EXPECT_EQ(context.package.version.minor, 1u);
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.description, "");
    EXPECT_EQ(context.access.allowed.size(), 94u);
    ASSERT_TRUE(context.files);
    EXPECT_TRUE(context.files->file("/brand/mark.png").has_value());
}

TEST(GeneratedContext, TheWindowIconComesFromTheBrandMarkOrIsAbsent)
{
    auto built = build({ { "/brand/mark.png", png(256, 256) } });
    ASSERT_TRUE(built.context.has_value());
    auto const& icon = built.context->default_window_icon;
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 256u);
    EXPECT_EQ(icon->height, 256u);
    ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
    // Pixel (10, 20): rows from the top, RGBA, the alpha as stored.
    size_t at = (20 * 256 + 10) * 4;
    // Pixel 20 * 256 + 10 = 5130 starts at byte 20520. Swapped axes would give 20, 10, and colours
    // multiplied by the alpha would come out smaller than 10, 20, 7.
    EXPECT_EQ((std::vector<uint8_t>(icon->rgba.begin() + at, icon->rgba.begin() + at + 4)), (std::vector<uint8_t> { 10, 20, 7, 200 }));

    // A picture without alpha gains an opaque one.
    auto opaque = build({ { "/brand/mark.png", png(3, 2, false) } });
    ASSERT_TRUE(opaque.context.has_value() && opaque.context->default_window_icon.has_value());
    EXPECT_EQ(opaque.context->default_window_icon->rgba[3], 255);

    struct Case {
        char const* what;
        // No value leaves the file out of the map, while an empty string stores a file of zero
        // bytes; the two must give different warnings.
        std::optional<std::string> bytes;
        char const* said;
    };
    std::string picture = png(16, 16);
    Case const cases[] = {
        { "missing", std::nullopt, "no file /brand/mark.png" },
        { "empty", std::string(), "not a picture" },
        { "not a picture", std::string("<!doctype html>"), "not a picture" },
        { "cut short", picture.substr(0, picture.size() / 2), "not a picture" },
        { "far too large", png(2000, 4), "larger than 1024" },
    };
    // The 2000 by 4 picture has only 8000 pixels, far fewer than the 65536 of the accepted 256 by
    // 256 one, so it shows that the limit is on a side and not on the area.
    for (auto const& c : cases) {
        std::map<std::string, std::string, std::less<>> files;
        if (c.bytes)
            files["/brand/mark.png"] = *c.bytes;
        auto broken = build(std::move(files));
        // Only reported: the program starts without an icon.
        ASSERT_TRUE(broken.context.has_value()) << c.what;
        EXPECT_FALSE(broken.context->default_window_icon.has_value()) << c.what;
        ASSERT_EQ(broken.warnings.size(), 1u) << c.what;
        EXPECT_TRUE(broken.warnings[0].starts_with("tarvik-drive: the window icon could not be loaded: ")) << broken.warnings[0];
        EXPECT_NE(broken.warnings[0].find(c.said), std::string::npos) << c.what << ": " << broken.warnings[0];
        EXPECT_EQ(broken.warnings[0].find('\n'), std::string::npos);
    }
}

TEST(GeneratedContext, ABuildSettingThatDoesNotParseFailsTheWholeRecord)
{
    auto settings = built_in_build_settings();
    settings.gateway_url = "blocks";
    // The bad address fails in the configuration step, before the icon is looked up, so the empty
    // map plays no part in the result.
    auto built = build({}, settings);
    ASSERT_FALSE(built.context.has_value());
    EXPECT_NE(built.context.error().to_string().find("blocks"), std::string::npos);
    EXPECT_FALSE(generate_context(nullptr).has_value());
}

TEST(GeneratedContext, ThePlaceholderServesOnePageWithThePolicyAndNoWildcardOrigin)
{
    auto files = placeholder_web_files();
    for (auto path : { "/", "", "/index.html", "/sync", "/assets/missing.js" }) {
        auto answer = files->answer(path, "default-src 'self'");
        EXPECT_EQ(answer.status, 200) << path;
        EXPECT_EQ(answer.content_type, "text/html; charset=utf-8") << path;
        // Exactly one header, the policy, also means that no Access-Control-Allow-Origin is sent.
        ASSERT_EQ(answer.headers.size(), 1u);
        EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string> { "Content-Security-Policy", "default-src 'self'" }));
    }
    // file() does not fall back to the page as answer() does, so a record built from the
    // placeholder has no icon and gives one warning.
    EXPECT_FALSE(files->file("/brand/mark.png").has_value());
}

}
}
