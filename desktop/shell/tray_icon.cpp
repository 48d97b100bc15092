/*
 * Draws the tray picture from distance tests alone, without image files. For each pixel
 * render_tray_icon tests 16 sample points, first against the badge and then against the cloud
 * minus its cut-out, and mixes the two colours by their sample counts. Shapes are given as
 * fractions of the side, so the same numbers serve every size. The cut-outs reach further than the
 * badges, which leaves a transparent gap between badge and cloud.
 */
#include "desktop/shell/tray_icon.h"

#include <algorithm>
#include <cmath>

namespace drive {

namespace {

// A position in fractions of the side: `h` grows to the right and `v` downwards, as row 0 is the
// top.
struct Point {
    float h;
    float v;
};

struct Colour {
    uint32_t red;
    uint32_t green;
    uint32_t blue;
};

constexpr Colour blue_cloud { 37, 99, 235 };
constexpr Colour grey { 107, 114, 128 };
constexpr Colour sky { 14, 165, 233 };
constexpr Colour amber { 245, 158, 11 };
constexpr Colour red { 220, 38, 38 };
constexpr Colour slate { 100, 116, 139 };

constexpr Point badge_centre { 0.75f, 0.73f };

float distance(Point a, Point b)
{
    float dh = a.h - b.h;
    float dv = a.v - b.v;
    return std::sqrt(dh * dh + dv * dv);
}

// Distance from `p` to the segment a–b.
float segment_distance(Point p, Point a, Point b)
{
    float bh = b.h - a.h;
    float bv = b.v - a.v;
    // `t` is the projection of `p` on the line, 0 at `a` and 1 at `b`; clamping it gives thick
    // lines round ends. The two ends must differ, or this divides by zero.
    float t = ((p.h - a.h) * bh + (p.v - a.v) * bv) / (bh * bh + bv * bv);
    t = std::clamp(t, 0.0f, 1.0f);
    return distance(p, { a.h + t * bh, a.v + t * bv });
}

// The cloud's four shapes; `shrink` narrows every radius (the inner cloud of the outline).
bool in_cloud(Point p, float shrink)
{
    // Three discs over a thick line. The line reaches down to 0.66 + 0.13 = 0.79, level with the
    // left disc's 0.60 + 0.19, which makes the base flat.
    return distance(p, { 0.32f, 0.60f }) < 0.19f - shrink
        || distance(p, { 0.52f, 0.46f }) < 0.24f - shrink
        || distance(p, { 0.73f, 0.61f }) < 0.17f - shrink
        || segment_distance(p, { 0.30f, 0.66f }, { 0.74f, 0.66f }) < 0.13f - shrink;
}

constexpr Point slash_from { 0.16f, 0.22f };
constexpr Point slash_to { 0.86f, 0.86f };

bool in_badge(TrayIconKind kind, Point p)
{
    float d = distance(p, badge_centre);
    switch (kind) {
    case TrayIconKind::Syncing:
        // A ring without its upper right quarter, since a smaller `v` lies higher.
        return d > 0.11f && d < 0.2f && !(p.v < 0.73f && p.h > 0.75f);
    case TrayIconKind::Paused:
        // Samples on the two bars fail here and then fail the cloud test too, because cut_out
        // clears a disc of 0.27; the bars therefore show as transparent.
        return d < 0.22f
            && !(segment_distance(p, { 0.70f, 0.66f }, { 0.70f, 0.80f }) <= 0.032f)
            && !(segment_distance(p, { 0.80f, 0.66f }, { 0.80f, 0.80f }) <= 0.032f);
    case TrayIconKind::Offline:
        return segment_distance(p, slash_from, slash_to) < 0.04f;
    case TrayIconKind::Error:
        return d < 0.22f
            && segment_distance(p, { 0.75f, 0.63f }, { 0.75f, 0.74f }) > 0.03f
            && distance(p, { 0.75f, 0.82f }) > 0.035f;
    case TrayIconKind::ReadOnly: {
        if (!(d < 0.22f))
            return false;
        // The lock is left out of the disc: a rectangular body and, above it, the upper part of a
        // thin ring.
        bool in_body = p.h > 0.67f && p.h < 0.83f && p.v > 0.72f && p.v < 0.84f;
        float r = distance(p, { 0.75f, 0.70f });
        bool on_shackle = r > 0.03f && r < 0.06f && p.v < 0.72f;
        return !in_body && !on_shackle;
    }
    case TrayIconKind::Synced:
    case TrayIconKind::SignedOut:
        return false;
    }
    return false;
}

// Whether a sample inside the cloud is cut away.
bool cut_out(TrayIconKind kind, Point p)
{
    switch (kind) {
    case TrayIconKind::Synced:
        return false;
    case TrayIconKind::Syncing:
    case TrayIconKind::Paused:
    case TrayIconKind::Error:
    case TrayIconKind::ReadOnly:
        // Against a badge radius of 0.22 this leaves a gap of 0.05, or 1.6 pixels at size 32.
        return distance(p, badge_centre) < 0.27f;
    case TrayIconKind::Offline:
        // The slash itself is 0.04 to each side, so 0.045 stays clear along both edges.
        return segment_distance(p, slash_from, slash_to) <= 0.085f;
    case TrayIconKind::SignedOut:
        // Removing the cloud narrowed by 0.07 leaves only an outline about that wide.
        return in_cloud(p, 0.07f);
    }
    return false;
}

Colour cloud_colour(TrayIconKind kind)
{
    return kind == TrayIconKind::Offline || kind == TrayIconKind::SignedOut ? grey : blue_cloud;
}

Colour badge_colour(TrayIconKind kind)
{
    switch (kind) {
    case TrayIconKind::Syncing:
        return sky;
    case TrayIconKind::Paused:
        return amber;
    case TrayIconKind::Offline:
        return grey;
    case TrayIconKind::Error:
        return red;
    case TrayIconKind::ReadOnly:
        return slate;
    case TrayIconKind::Synced:
    case TrayIconKind::SignedOut:
        break;
    }
    // Never visible: in_badge accepts no sample for these kinds, so this colour gets weight 0.
    return blue_cloud;
}

}

std::vector<uint8_t> render_tray_icon(TrayIconKind kind, uint32_t size)
{
    // Widening before the multiplication keeps a large size from wrapping in 32 bits.
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4, 0);
    Colour cloud = cloud_colour(kind);
    Colour badge = badge_colour(kind);
    float const side = static_cast<float>(size);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            uint32_t badge_samples = 0;
            uint32_t cloud_samples = 0;
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel on both axes.
                    Point p {
                        ((static_cast<float>(j) + 0.5f) * 0.25f + static_cast<float>(x)) / side,
                        ((static_cast<float>(i) + 0.5f) * 0.25f + static_cast<float>(y)) / side,
                    };
                    if (in_badge(kind, p))
                        ++badge_samples;
                    else if (in_cloud(p, 0.0f) && !cut_out(kind, p))
                        ++cloud_samples;
                }
            }
            uint32_t covered = badge_samples + cloud_samples;
            // Skipping keeps the zeros from the allocation and avoids dividing by zero below.
            if (covered == 0)
                continue;
            uint8_t* pixel = &pixels[(static_cast<size_t>(y) * size + x) * 4];
            // Dividing by the covered samples, not by 16, keeps edge colours at full strength: 8
            // red badge samples alone give red 220, with alpha 8 × 255 / 16 = 127.
            pixel[0] = static_cast<uint8_t>((badge_samples * badge.red + cloud_samples * cloud.red) / covered);
            pixel[1] = static_cast<uint8_t>((badge_samples * badge.green + cloud_samples * cloud.green) / covered);
            pixel[2] = static_cast<uint8_t>((badge_samples * badge.blue + cloud_samples * cloud.blue) / covered);
            pixel[3] = static_cast<uint8_t>(covered * 255 / 16);
        }
    }
    return pixels;
}

}
