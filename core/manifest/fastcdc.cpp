/*
 * Decides where content is split into blocks: a fingerprint is rolled over the bytes, and a cut
 * falls where it has every bit of a mask clear. FastCdc::create() checks the sizes and picks two
 * masks, a strict one for positions below the average size and a looser one beyond it. cut()
 * searches a single block directly. For long buffers the work is divided: find_candidates()
 * records every position that could matter without knowing where blocks begin, and cut_at() then
 * picks from that sorted list. Both routes and the pairwise reference_cut() must agree on each
 * cut, since equal content has to give equal blocks.
 */
#include "core/manifest/fastcdc.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace drive {

namespace {

// Value i is the first 8 bytes (big-endian) of MD5 of 64 bytes that all equal i.
constexpr std::array<uint64_t, 256> gear = {
    0x3b5d3c7d207e37dc, 0x784d68ba91123086, 0xcd52880f882e7298, 0xeacf8e4e19fdcca7,
    0xc31f385dfbd1632b, 0x1d5f27001e25abe6, 0x83130bde3c9ad991, 0xc4b225676e9b7649,
    0xaa329b29e08eb499, 0xb67fcbd21e577d58, 0x0027baaada2acf6b, 0xe3ef2d5ac73c2226,
    0x0890f24d6ed312b7, 0xa809e036851d7c7e, 0xf0a6fe5e0013d81b, 0x1d026304452cec14,
    0x03864632648e248f, 0xcdaacf3dcd92b9b4, 0xf5e012e63c187856, 0x8862f9d3821c00b6,
    0xa82f7338750f6f8a, 0x1e583dc6c1cb0b6f, 0x7a3145b69743a7f1, 0xabb20fee404807eb,
    0xb14b3cfe07b83a5d, 0xb9dc27898adb9a0f, 0x3703f5e91baa62be, 0xcf0bb866815f7d98,
    0x3d9867c41ea9dcd3, 0x1be1fa65442bf22c, 0x14300da4c55631d9, 0xe698e9cbc6545c99,
    0x4763107ec64e92a5, 0xc65821fc65696a24, 0x76196c064822f0b7, 0x485be841f3525e01,
    0xf652bc9c85974ff5, 0xcad8352face9e3e9, 0x2a6ed1dceb35e98e, 0xc6f483badc11680f,
    0x3cfd8c17e9cf12f1, 0x89b83c5e2ea56471, 0xae665cfd24e392a9, 0xec33c4e504cb8915,
    0x3fb9b15fc9fe7451, 0xd7fd1fd1945f2195, 0x31ade0853443efd8, 0x255efc9863e1e2d2,
    0x10eab6008d5642cf, 0x46f04863257ac804, 0xa52dc42a789a27d3, 0xdaaadf9ce77af565,
    0x6b479cd53d87febb, 0x6309e2d3f93db72f, 0xc5738ffbaa1ff9d6, 0x6bd57f3f25af7968,
    0x67605486d90d0a4a, 0xe14d0b9663bfbdae, 0xb7bbd8d816eb0414, 0xdef8a4f16b35a116,
    0xe7932d85aaaffed6, 0x08161cbae90cfd48, 0x855507beb294f08b, 0x91234ea6ffd399b2,
    0xad70cf4b2435f302, 0xd289a97565bc2d27, 0x8e558437ffca99de, 0x96d2704b7115c040,
    0x0889bbcdfc660e41, 0x5e0d4e67dc92128d, 0x72a9f8917063ed97, 0x438b69d409e016e3,
    0xdf4fed8a5d8a4397, 0x00f41dcf41d403f7, 0x4814eb038e52603f, 0x9dafbacc58e2d651,
    0xfe2f458e4be170af, 0x4457ec414df6a940, 0x06e62f1451123314, 0xbd1014d173ba92cc,
    0xdef318e25ed57760, 0x9fea0de9dfca8525, 0x459de1e76c20624b, 0xaeec189617e2d666,
    0x126a2c06ab5a83cb, 0xb1321532360f6132, 0x65421503dbb40123, 0x2d67c287ea089ab3,
    0x6c93bff5a56bd6b6, 0x4ffb2036cab6d98d, 0xce7b785b1be7ad4f, 0xedb42ef6189fd163,
    0xdc905288703988f6, 0x365f9c1d2c691884, 0xc640583680d99bfe, 0x3cd4624c07593ec6,
    0x7f1ea8d85d7c5805, 0x014842d480b57149, 0x0b649bcb5a828688, 0xbcd5708ed79b18f0,
    0xe987c862fbd2f2f0, 0x982731671f0cd82c, 0xbaf13e8b16d8c063, 0x8ea3109cbd951bba,
    0xd141045bfb385cad, 0x2acbc1a0af1f7d30, 0xe6444d89df03bfdf, 0xa18cc771b8188ff9,
    0x9834429db01c39bb, 0x214add07fe086a1f, 0x8f07c19b1f6b3ff9, 0x56a297b1bf4ffe55,
    0x94d558e493c54fc7, 0x40bfc24c764552cb, 0x931a706f8a8520cb, 0x32229d322935bd52,
    0x2560d0f5dc4fefaf, 0x9dbcc48355969bb6, 0x0fd81c3985c0b56a, 0xe03817e1560f2bda,
    0xc1bb4f81d892b2d5, 0xb0c4864f4e28d2d7, 0x3ecc49f9d9d6c263, 0x51307e99b52ba65e,
    0x8af2b688da84a752, 0xf5d72523b91b20b6, 0x6d95ff1ff4634806, 0x562f21555458339a,
    0xc0ce47f889336346, 0x487823e5089b40d8, 0xe4727c7ebc6d9592, 0x5a8f7277e94970ba,
    0xfca2f406b1c8bb50, 0x5b1f8a95f1791070, 0xd304af9fc9028605, 0x5440ab7fc930e748,
    0x312d25fbca2ab5a1, 0x10f4a4b234a4d575, 0x90301d55047e7473, 0x3b6372886c61591e,
    0x293402b77c444e06, 0x451f34a4d3e97dd7, 0x3158d814d81bc57b, 0x034942425b9bda69,
    0xe2032ff9e532d9bb, 0x62ae066b8b2179e5, 0x9545e10c2f8d71d8, 0x7ff7483eb2d23fc0,
    0x00945fcebdc98d86, 0x8764bbbe99b26ca2, 0x1b1ec62284c0bfc3, 0x58e0fcc4f0aa362b,
    0x5f4abefa878d458d, 0xfd74ac2f9607c519, 0xa4e3fb37df8cbfa9, 0xbf697e43cac574e5,
    0x86f14a3f68f4cd53, 0x24a23d076f1ce522, 0xe725cd8048868cc8, 0xbf3c729eb2464362,
    0xd8f6cd57b3cc1ed8, 0x6329e52425541577, 0x62aa688ad5ae1ac0, 0x0a242566269bf845,
    0x168b1a4753aca74b, 0xf789afefff2e7e3c, 0x6c3362093b6fccdb, 0x4ce8f50bd28c09b2,
    0x006a2db95ae8aa93, 0x975b0d623c3d1a8c, 0x18605d3935338c5b, 0x5bb6f6136cad3c71,
    0x0f53a20701f8d8a6, 0xab8c5ad2e7e93c67, 0x40b5ac5127acaa29, 0x8c7bf63c2075895f,
    0x78bd9f7e014a805c, 0xb2c9e9f4f9c8c032, 0xefd6049827eb91f3, 0x2be459f482c16fbd,
    0xd92ce0c5745aaa8c, 0x0aaa8fb298d965b9, 0x2b37f92c6c803b15, 0x8c54a5e94e0f0e78,
    0x95f9b6e90c0a3032, 0xe7939faa436c7874, 0xd16bfe8f6a8a40c9, 0x44982b86263fd2fa,
    0xe285fb39f984e583, 0x779a8df72d7619d3, 0xf2d79a8de8d5dd1e, 0xd1037354d66684e2,
    0x004c82a4e668a8e5, 0x31d40a7668b044e6, 0xd70578538bd02c11, 0xdb45431078c5f482,
    0x977121bb7f6a51ad, 0x73d5ccbd34eff8dd, 0xe437a07d356e17cd, 0x47b2782043c95627,
    0x9fb251413e41d49a, 0xccd70b60652513d3, 0x1c95b31e8a1b49b2, 0xcae73dfd1bcb4c1b,
    0x34d98331b1f5b70f, 0x784e39f22338d92f, 0x18613d4a064df420, 0xf1d8dae25f0bcebe,
    0x33f77c15ae855efc, 0x3c88b3b912eb109c, 0x956a2ec96bafeea5, 0x1aa005b5e0ad0e87,
    0x5500d70527c4bb8e, 0xe36c57196421cc44, 0x13c4d286cc36ee39, 0x5654a23d818b2a81,
    0x77b1dc13d161abdc, 0x734f44de5f8d5eb5, 0x60717e174a6c89a2, 0xd47d9649266a211e,
    0x5b13a4322bb69e90, 0xf7669609f8b5fc3c, 0x21e6ac55bedcdac9, 0x9b56b62b61166dea,
    0xf48f66b939797e9c, 0x35f332f9c0e6ae9a, 0xcc733f6a9a878db0, 0x3da161e41cc108c2,
    0xb7d74ae535914d51, 0x4d493b0b11d36469, 0xce264d1dfba9741a, 0xa9d1f2dc7436dc06,
    0x70738016604c2a27, 0x231d36e96e93f3d5, 0x7666881197838d19, 0x4a2a83090aaad40c,
    0xf1e761591668b35d, 0x7363236497f730a7, 0x301080e37379dd4d, 0x502dea2971827042,
    0xc2c5eb858f32625f, 0x786afb9edfafbdff, 0xdaee0d868490b2a4, 0x617366b3268609f6,
    0xae0e35a0fe46173e, 0xd1a07de93e824f11, 0x079b8b115ea4cca8, 0x93a99274558faebb,
    0xfb1e6e22e08a03b3, 0xea635fdba3698dd0, 0xcf53659328503a5c, 0xcde3b31e6fd5d780,
    0x8e3e4221d3614413, 0xef14d0d86bf1a22c, 0xe1d830d3f16c5ddb, 0xaabd2b2a451504e1,
};

// Index = number of effective bits; 0..4 are unused padding.
constexpr std::array<uint64_t, 26> masks = {
    0, 0, 0, 0, 0,
    0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
    0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
    0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
    0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
    0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
    0x0000db3777577000,
};

// The published loop tests the even byte of each two-byte step as (h << 1) against
// (mask << 1). For a mask without bit 63 that is the same test as h against mask, which lets
// cut() move one byte per step with a one-instruction dependency chain.
static_assert([] {
    for (uint64_t mask : masks) {
        if (mask >> 63)
            return false;
    }
    return true;
}());

// Each gear value doubled, so reference_cut() can take the first byte of a pair with a single
// two-bit shift: (h << 2) + (g << 1) equals ((h << 1) + g) << 1 in 64-bit wrapping arithmetic.
constexpr std::array<uint64_t, 256> shifted_gear = [] {
    std::array<uint64_t, 256> table {};
    for (size_t i = 0; i < 256; ++i)
        table[i] = gear[i] << 1;
    return table;
}();

}

std::array<uint64_t, 256> const& fastcdc_gear() { return gear; }

// An index past the table gives 0, as the padding entries do. A zero mask is met by every
// fingerprint, so it would cut at the first position tested.
uint64_t fastcdc_mask(unsigned bits)
{
    return bits < masks.size() ? masks[bits] : 0;
}

// Sizes are checked here and nowhere later; the searches rely on min <= avg <= max to keep their
// ranges in order.
Result<FastCdc> FastCdc::create(uint64_t min_size, uint64_t avg_size, uint64_t max_size)
{
    bool in_range = min_size >= minimum_min && min_size <= minimum_max && avg_size >= average_min
        && avg_size <= average_max && max_size >= maximum_min && max_size <= maximum_max;
    // Equal sizes are accepted: min equal to avg leaves the strict range empty, and avg equal to
    // max leaves the loose one empty.
    if (!in_range || min_size > avg_size || avg_size > max_size) {
        return fail(CoreError::chunking("unsupported block sizes " + std::to_string(min_size) + "/"
            + std::to_string(avg_size) + "/" + std::to_string(max_size)));
    }
    // The average is rounded to the nearest power of two on a log scale. For 1048576 this gives
    // 20, so the strict mask is entry 21 and the loose one entry 19; 1500000 (log2 about 20.5)
    // gives 21.
    auto bits = unsigned(std::lround(std::log2(double(avg_size))));
    FastCdc chunker;
    chunker.m_min = min_size;
    chunker.m_avg = avg_size;
    chunker.m_max = max_size;
    // One more effective bit than the average calls for makes cuts rarer before the average size,
    // and one fewer makes them more frequent after it, which draws block lengths towards the
    // average.
    chunker.m_mask_strict = fastcdc_mask(bits + 1);
    chunker.m_mask_loose = fastcdc_mask(bits - 1);
    return chunker;
}

namespace {

// The fingerprint at `position` is sum(gear[byte at position - k] << k) over the bytes since
// `start`, so its bits below `width` depend only on the last `width` bytes. A fingerprint
// started that many bytes early (or at `start`, if nearer) agrees with the true one on every
// bit a mask of that width tests.
uint64_t warmed_hash(uint8_t const* data, size_t start, size_t position, unsigned width)
{
    // Stops at width - 1 bytes because the caller's first step adds the byte at `position` itself.
    // With width 48, start 0 and position 1000, bytes 953 to 999 are taken; byte 952 would be
    // shifted by 48 once byte 1000 is added, beyond every tested bit. `position` must not lie
    // before `start`, or the unsigned difference wraps.
    size_t from = position - start >= width - 1 ? position - (width - 1) : start;
    uint64_t hash = 0;
    for (size_t i = from; i < position; ++i)
        hash = (hash << 1) + gear[data[i]];
    return hash;
}

// Searches one position at a time and returns `to` when nothing meets the mask, so callers tell a
// hit by comparing the result with `to`.
size_t first_hit_scalar(uint8_t const* data, size_t start, size_t from, size_t to, uint64_t mask, unsigned width)
{
    uint64_t hash = warmed_hash(data, start, from, width);
    for (size_t position = from; position < to; ++position) {
        hash = (hash << 1) + gear[data[position]];
        if ((hash & mask) == 0)
            return position;
    }
    return to;
}

// The first position in [from, to) whose fingerprint (begun at `start`) meets `mask`, or `to`.
// One fingerprint is a chain of dependent steps; four stretches hashed side by side keep the
// processor busy. When any of them meets the mask, the four are searched again byte by byte,
// which finds the first hit among them.
size_t first_hit(uint8_t const* data, size_t start, size_t from, size_t to, uint64_t mask)
{
    constexpr size_t stretch = 4096;
    // Counts up to the highest set bit, not the number of set bits: 0x0000d91767537000 has 21 bits
    // set but a width of 48.
    unsigned width = 64 - unsigned(std::countl_zero(mask));
    size_t position = from;
    // Needs from <= to, as the difference is unsigned. Fewer than 16384 remaining positions go to
    // the scalar search below.
    while (to - position >= 4 * stretch) {
        uint8_t const* bytes0 = data + position;
        uint8_t const* bytes1 = bytes0 + stretch;
        uint8_t const* bytes2 = bytes1 + stretch;
        uint8_t const* bytes3 = bytes2 + stretch;
        uint64_t hash0 = warmed_hash(data, start, position, width);
        uint64_t hash1 = warmed_hash(data, start, position + stretch, width);
        uint64_t hash2 = warmed_hash(data, start, position + 2 * stretch, width);
        uint64_t hash3 = warmed_hash(data, start, position + 3 * stretch, width);
        for (size_t i = 0; i < stretch; ++i) {
            hash0 = (hash0 << 1) + gear[bytes0[i]];
            hash1 = (hash1 << 1) + gear[bytes1[i]];
            hash2 = (hash2 << 1) + gear[bytes2[i]];
            hash3 = (hash3 << 1) + gear[bytes3[i]];
            // The stretch that hits at the smallest i need not hold the earliest position: a hit
            // at i = 10 in the third stretch is position + 8202, while the first stretch may still
            // hit at i = 3000. The rescan from `position` settles this, and it is certain to find
            // a hit because its fingerprints agree on all masked bits.
            if ((hash0 & mask) == 0 || (hash1 & mask) == 0 || (hash2 & mask) == 0 || (hash3 & mask) == 0)
                return first_hit_scalar(data, start, position, position + 4 * stretch, mask, width);
        }
        position += 4 * stretch;
    }
    return first_hit_scalar(data, start, position, to, mask, width);
}

}

// Returns the length of the first block in `bytes`. A hit's position is itself the length, so the
// byte that met the mask begins the next block. Input no longer than the minimum is one block, and
// empty input gives 0.
size_t FastCdc::cut(std::span<uint8_t const> bytes) const
{
    size_t size = bytes.size();
    if (size <= m_min)
        return size;
    // With the standard sizes and ample input, the strict mask covers 262144 to 1048575 and the
    // loose one 1048576 to 4194303; without a hit the block is 4194304 long. With 600000 bytes,
    // the strict range runs to the end and the loose range is empty.
    size_t remaining = std::min(size, m_max);
    size_t center = std::min(m_avg, remaining);
    // The published loop steps over byte pairs from min/2, so its bounds are even positions.
    size_t start = m_min / 2 * 2;
    size_t strict_end = center / 2 * 2;
    size_t loose_end = remaining / 2 * 2;
    if (start < strict_end) {
        size_t hit = first_hit(bytes.data(), start, start, strict_end, m_mask_strict);
        if (hit < strict_end)
            return hit;
    }
    size_t loose_start = std::max(start, strict_end);
    // The fingerprint still counts from `start`, not from `loose_start`: changing the mask must
    // not restart it, or the first loose positions would be judged on too few bytes.
    if (loose_start < loose_end) {
        size_t hit = first_hit(bytes.data(), start, loose_start, loose_end, m_mask_loose);
        if (hit < loose_end)
            return hit;
    }
    // When `remaining` is odd its last byte is never tested, but it still belongs to the block, so
    // the unrounded value is returned.
    return remaining;
}

namespace {

// For a mask of 0 this is 0, since all 64 bits count as leading zeros.
unsigned mask_width(uint64_t mask) { return 64 - unsigned(std::countl_zero(mask)); }

// The first candidate in [from, to) that meets `mask`, or `to`.
size_t first_candidate(std::span<FastCdc::Candidate const> candidates, size_t from, size_t to, uint64_t mask)
{
    // The binary search needs candidates sorted by position, which holds as long as stretches are
    // searched and appended in content order.
    auto found = std::lower_bound(candidates.begin(), candidates.end(), from,
        [](FastCdc::Candidate const& candidate, size_t position) { return candidate.position < position; });
    for (; found != candidates.end() && found->position < to; ++found) {
        // A candidate may have been kept for the other mask alone, so its saved fingerprint is
        // tested against the one in force here.
        if ((found->hash & mask) == 0)
            return found->position;
    }
    return to;
}

}

// Positions are relative to the front of `bytes`, and hits are appended to `out`, never replacing
// what it holds. The bytes just before `from` must be present as well, because they warm the
// fingerprint; that lets consecutive ranges be searched separately without losing hits at their
// seam.
void FastCdc::find_candidates(std::span<uint8_t const> bytes, size_t from, size_t to, std::vector<Candidate>& out) const
{
    uint8_t const* data = bytes.data();
    uint64_t const strict = m_mask_strict;
    uint64_t const loose = m_mask_loose;
    // A fingerprint that meets either mask has every bit both masks test clear.
    uint64_t const either = strict & loose;
    // The wider of the two masks sets the warm-up, so that one saved fingerprint can be tested
    // against both.
    unsigned const width = mask_width(strict | loose);
    auto keep = [&](std::vector<Candidate>& into, size_t position, uint64_t hash) {
        if ((hash & strict) == 0 || (hash & loose) == 0)
            into.push_back(Candidate { position, hash });
    };
    // Four stretches side by side, as in first_hit(); their hits are gathered apart and
    // appended in order.
    constexpr size_t stretch = 4096;
    std::array<std::vector<Candidate>, 4> found;
    size_t position = from;
    while (to - position >= 4 * stretch) {
        uint8_t const* bytes0 = data + position;
        uint8_t const* bytes1 = bytes0 + stretch;
        uint8_t const* bytes2 = bytes1 + stretch;
        uint8_t const* bytes3 = bytes2 + stretch;
        // Warming starts from the buffer's front, not a block's. The first width - 1 positions of
        // the buffer may therefore carry incomplete fingerprints, but cut_at() never looks up
        // candidates that close to a block's beginning.
        uint64_t hash0 = warmed_hash(data, 0, position, width);
        uint64_t hash1 = warmed_hash(data, 0, position + stretch, width);
        uint64_t hash2 = warmed_hash(data, 0, position + 2 * stretch, width);
        uint64_t hash3 = warmed_hash(data, 0, position + 3 * stretch, width);
        for (size_t i = 0; i < stretch; ++i) {
            hash0 = (hash0 << 1) + gear[bytes0[i]];
            hash1 = (hash1 << 1) + gear[bytes1[i]];
            hash2 = (hash2 << 1) + gear[bytes2[i]];
            hash3 = (hash3 << 1) + gear[bytes3[i]];
            // A cheap filter that can pass too much: clear common bits do not prove that either
            // full mask is met. keep() makes the exact test, also for the lanes that did not
            // trigger it.
            if ((hash0 & either) == 0 || (hash1 & either) == 0 || (hash2 & either) == 0 || (hash3 & either) == 0) [[unlikely]] {
                keep(found[0], position + i, hash0);
                keep(found[1], position + stretch + i, hash1);
                keep(found[2], position + 2 * stretch + i, hash2);
                keep(found[3], position + 3 * stretch + i, hash3);
            }
        }
        // Lanes are emptied in stretch order, since hits arrive interleaved and `out` must stay
        // sorted for the binary search.
        for (auto& hits : found) {
            out.insert(out.end(), hits.begin(), hits.end());
            hits.clear();
        }
        position += 4 * stretch;
    }
    if (position < to) {
        uint64_t hash = warmed_hash(data, 0, position, width);
        for (; position < to; ++position) {
            hash = (hash << 1) + gear[data[position]];
            keep(out, position, hash);
        }
    }
}

// Gives the same length as cut() on bytes.subspan(offset, length), provided `candidates` covers
// all those positions. The result is relative to `offset`, while candidate positions are relative
// to `bytes`.
size_t FastCdc::cut_at(std::span<uint8_t const> bytes, size_t offset, size_t length, std::span<Candidate const> candidates) const
{
    if (length <= m_min)
        return length;
    uint8_t const* data = bytes.data() + offset;
    size_t remaining = std::min(length, m_max);
    size_t center = std::min(m_avg, remaining);
    size_t start = m_min / 2 * 2;
    size_t strict_end = center / 2 * 2;
    size_t loose_end = remaining / 2 * 2;
    // Before this the fingerprint depends on where the block began: hashed here.
    size_t warm_end = start + mask_width(m_mask_strict | m_mask_loose) - 1;
    // Searches [from, to) in two parts and returns `to` if neither hits. With the standard sizes,
    // start is 262144 and the width 48, so positions 262144 to 262190 are hashed and lookup begins
    // at 262191, the first whose 48 bytes all lie at or after start. The loose search begins far
    // beyond that and skips the hashing.
    auto search = [&](size_t from, size_t to, uint64_t mask) {
        size_t early_end = std::min(to, std::max(from, warm_end));
        if (from < early_end) {
            size_t hit = first_hit_scalar(data, start, from, early_end, mask, mask_width(mask));
            if (hit < early_end)
                return hit;
        }
        size_t later = std::max(from, early_end);
        if (later >= to)
            return to;
        // Without a match first_candidate() returns offset + to, which the subtraction turns back
        // into `to`, the no-hit value.
        return first_candidate(candidates, offset + later, offset + to, mask) - offset;
    };
    if (start < strict_end) {
        size_t hit = search(start, strict_end, m_mask_strict);
        if (hit < strict_end)
            return hit;
    }
    size_t loose_start = std::max(start, strict_end);
    if (loose_start < loose_end) {
        size_t hit = search(loose_start, loose_end, m_mask_loose);
        if (hit < loose_end)
            return hit;
    }
    return remaining;
}

// The pairwise form of the search, with the same bounds and result as cut(). It keeps one running
// fingerprint from min/2 pairs onward, with no warm-up or stretches, which makes it a plain
// yardstick for the faster routes.
size_t FastCdc::reference_cut(std::span<uint8_t const> bytes) const
{
    size_t remaining = bytes.size();
    if (remaining <= m_min)
        return remaining;
    size_t center = m_avg;
    if (remaining > m_max)
        remaining = m_max;
    else if (remaining < center)
        center = remaining;
    uint8_t const* data = bytes.data();
    size_t index = m_min / 2;
    uint64_t hash = 0;
    for (; index < center / 2; ++index) {
        size_t a = index * 2;
        // The fingerprint is now one bit ahead, as if the pair's second byte were already shifted
        // in, hence the shifted mask. Adding that byte's gear value below completes the step
        // without another shift.
        hash = (hash << 2) + shifted_gear[data[a]];
        if ((hash & (m_mask_strict << 1)) == 0)
            return a;
        hash += gear[data[a + 1]];
        if ((hash & m_mask_strict) == 0)
            return a + 1;
    }
    // `index` and `hash` carry on from the strict loop; only the mask changes.
    for (; index < remaining / 2; ++index) {
        size_t a = index * 2;
        hash = (hash << 2) + shifted_gear[data[a]];
        if ((hash & (m_mask_loose << 1)) == 0)
            return a;
        hash += gear[data[a + 1]];
        if ((hash & m_mask_loose) == 0)
            return a + 1;
    }
    return remaining;
}

}
