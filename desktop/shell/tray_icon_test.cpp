/*
 * Checks render_tray_icon by chosen pixels, by buffer length and by its alpha values. The chosen
 * pixels are exact values at size 32, so moving a shape or changing a colour or the sampling can
 * require new expectations.
 */
#include "desktop/shell/tray_icon.h"

#include <array>

#include <gtest/gtest.h>

namespace drive {
namespace {

using Pixel = std::array<int, 4>;

// `x` and `y` must be below `size`, as the index is not checked. Bytes widen to int, so a failed
// comparison prints numbers.
Pixel pixel_at(std::vector<uint8_t> const& picture, uint32_t size, uint32_t x, uint32_t y)
{
    size_t at = (static_cast<size_t>(y) * size + x) * 4;
    return { picture[at], picture[at + 1], picture[at + 2], picture[at + 3] };
}

constexpr Pixel empty { 0, 0, 0, 0 };
constexpr std::array all_kinds { TrayIconKind::Synced, TrayIconKind::Syncing, TrayIconKind::Paused, TrayIconKind::Offline,
    TrayIconKind::Error, TrayIconKind::ReadOnly, TrayIconKind::SignedOut };

TEST(TrayIcon, PixelsAtSize32)
{
    struct Case {
        TrayIconKind kind;
        uint32_t x;
        uint32_t y;
        Pixel expected;
    };
    Pixel const cloud_blue { 37, 99, 235, 255 };
    // Pixel 16,14 has its centre near (0.516, 0.453), inside the cloud's middle disc and about
    // 0.36 from the badge centre, beyond the 0.27 cut. For Paused at 23,23 the sample columns lie
    // at about 0.723, 0.730, 0.738 and 0.746; the left bar ends at 0.732, so two columns of four
    // are transparent and 8 samples give alpha 127.
    std::vector<Case> cases = {
        { TrayIconKind::Synced, 16, 14, cloud_blue },
        { TrayIconKind::Syncing, 16, 14, cloud_blue },
        { TrayIconKind::Paused, 16, 14, cloud_blue },
        { TrayIconKind::Error, 16, 14, cloud_blue },
        { TrayIconKind::ReadOnly, 16, 14, cloud_blue },
        { TrayIconKind::Offline, 16, 14, empty },   // within the slash's gap
        { TrayIconKind::SignedOut, 16, 14, empty }, // inside the outline
        { TrayIconKind::Offline, 10, 19, { 107, 114, 128, 255 } },
        { TrayIconKind::SignedOut, 10, 19, empty },
        { TrayIconKind::Error, 22, 23, { 220, 38, 38, 255 } },
        { TrayIconKind::ReadOnly, 22, 23, empty }, // the lock body
        { TrayIconKind::Syncing, 22, 23, empty },  // inside the ring
        { TrayIconKind::Syncing, 18, 22, { 14, 165, 233, 255 } },
        { TrayIconKind::Paused, 23, 23, { 245, 158, 11, 127 } }, // half on the left bar
    };
    for (auto const& c : cases) {
        auto picture = render_tray_icon(c.kind, 32);
        EXPECT_EQ(pixel_at(picture, 32, c.x, c.y), c.expected)
            << "kind " << int(c.kind) << " at " << c.x << "," << c.y;
    }
}

TEST(TrayIcon, CornerIsEmptyAndLengthIsSizeSquaredTimesFour)
{
    for (auto kind : all_kinds) {
        auto picture = render_tray_icon(kind, 32);
        EXPECT_EQ(pixel_at(picture, 32, 0, 0), empty) << int(kind);
        // Size 0 covers the empty buffer, and 1 and 7 cover sides that are not multiples of the
        // four samples.
        for (uint32_t size : { 0u, 1u, 7u, 32u, 48u })
            EXPECT_EQ(render_tray_icon(kind, size).size(), size_t(size) * size * 4) << int(kind) << " size " << size;
    }
    EXPECT_TRUE(render_tray_icon(TrayIconKind::Error, 0).empty());
}

// Alpha counts the covered samples in sixteenths, rounded down.
TEST(TrayIcon, AlphaCountsSamplesInSixteenths)
{
    auto picture = render_tray_icon(TrayIconKind::Error, 32);
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 32; ++x) {
            Pixel p = pixel_at(picture, 32, x, y);
            // One covered sample already gives 255 / 16 = 15, so alpha 0 can only mean none.
            if (p[3] == 0)
                continue;
            // Every covered pixel's alpha is n × 255 / 16 for some n in 1..16.
            bool valid_alpha = false;
            // Integer division, as in the renderer: n = 8 gives 127, and a renderer that rounded
            // to 128 would fail.
            for (int n = 1; n <= 16; ++n)
                valid_alpha = valid_alpha || p[3] == n * 255 / 16;
            EXPECT_TRUE(valid_alpha) << x << "," << y;
        }
}

}
}
