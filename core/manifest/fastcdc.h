#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/util/result.h"

// FastCDC 2020 cut points: normalisation level 1, the published gear tables without a seed,
// two bytes per step. Blocks are the unit the service de-duplicates by digest, so a cut point
// that moves by one byte changes every digest after it: this must cut exactly where the
// published algorithm cuts.
namespace drive {

// The published gear table (index = byte value). Its "shifted" twin is each value << 1.
std::array<uint64_t, 256> const& fastcdc_gear();

// The published mask with `bits` effective bits, for 5 <= bits <= 25; 0 outside that range.
uint64_t fastcdc_mask(unsigned bits);

class FastCdc {
public:
    // The published algorithm's limits. Sizes outside them, or not in the order
    // min <= avg <= max, fail with Chunking.
    static constexpr uint64_t minimum_min = 64;
    static constexpr uint64_t minimum_max = 1 << 20;
    static constexpr uint64_t average_min = 256;
    static constexpr uint64_t average_max = 4 << 20;
    static constexpr uint64_t maximum_min = 1024;
    static constexpr uint64_t maximum_max = 16 << 20;

    static Result<FastCdc> create(uint64_t min_size, uint64_t avg_size, uint64_t max_size);

    // The length of the first block of `bytes`, which must hold min(max_size, what is left of
    // the content) bytes: the block is the whole of `bytes` when it is at most min_size long;
    // otherwise it ends just before the first byte (from min_size on, below max_size) whose
    // fingerprint meets its mask, or after min(size, max_size) bytes. Never 0 for non-empty input.
    size_t cut(std::span<uint8_t const> bytes) const;

    // The same answer by the published two-bytes-per-step loop; cut() takes one byte per step
    // and is checked against this.
    size_t reference_cut(std::span<uint8_t const> bytes) const;

    // A position of some content whose fingerprint, taken over at least as many bytes up to and
    // including it as the masks look at, meets the strict or the loose mask.
    struct Candidate {
        size_t position;
        uint64_t hash;
    };

    // Appends the candidates among positions [from, to) of `bytes` in position order. Such a
    // fingerprint depends only on the bytes just before the position, not on where its block
    // began, so stretches of content can be searched apart (on several threads) and ahead of
    // the cuts; a position within the masks' width of the start of `bytes` sees fewer bytes and
    // is never looked at by cut_at().
    void find_candidates(std::span<uint8_t const> bytes, size_t from, size_t to, std::vector<Candidate>& out) const;

    // cut(bytes.subspan(offset, length)), found with the candidates of `bytes`, which must hold
    // every candidate in [offset, offset + length) (others are skipped). Only the few positions
    // right after the minimum size, whose fingerprint still depends on where the block began,
    // are hashed here.
    size_t cut_at(std::span<uint8_t const> bytes, size_t offset, size_t length, std::span<Candidate const> candidates) const;

    size_t min_size() const { return m_min; }
    size_t avg_size() const { return m_avg; }
    size_t max_size() const { return m_max; }
    uint64_t strict_mask() const { return m_mask_strict; }
    uint64_t loose_mask() const { return m_mask_loose; }

private:
    FastCdc() = default;

    size_t m_min = 0;
    size_t m_avg = 0;
    size_t m_max = 0;
    uint64_t m_mask_strict = 0; // used below the average size
    uint64_t m_mask_loose = 0;  // used from the average size on
};

}
