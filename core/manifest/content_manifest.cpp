#include "core/manifest/content_manifest.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <vector>

#include "core/manifest/fastcdc.h"
#include "core/manifest/local_file.h"
#include "core/util/task_team.h"
#include "core/util/wide_hasher.h"

namespace drive {

namespace {

// Bytes read from the source, growing on demand up to `limit`, so a small file never pays for
// a large buffer.
class Buffer {
public:
    explicit Buffer(size_t limit)
        : m_limit(limit)
    {
    }
    uint8_t const* data() const { return m_bytes.get(); }
    size_t filled() const { return m_filled; }
    bool full() const { return m_filled == m_limit; }

    // Free space at the end, growing the buffer when it has none.
    std::span<uint8_t> free_space()
    {
        if (m_filled == m_capacity) {
            size_t capacity = std::min(m_limit, std::max<size_t>(128 * 1024, 2 * m_capacity));
            std::unique_ptr<uint8_t[]> bytes(new uint8_t[capacity]);
            if (m_filled)
                std::memcpy(bytes.get(), m_bytes.get(), m_filled);
            m_bytes = std::move(bytes);
            m_capacity = capacity;
        }
        return { m_bytes.get() + m_filled, m_capacity - m_filled };
    }
    void added(size_t count) { m_filled += count; }
    // Starts again at full size with `bytes` (at most the limit; not from this buffer).
    void reset(std::span<uint8_t const> bytes)
    {
        m_filled = 0;
        if (m_capacity < m_limit) {
            m_bytes.reset(new uint8_t[m_limit]);
            m_capacity = m_limit;
        }
        if (!bytes.empty())
            std::memcpy(m_bytes.get(), bytes.data(), bytes.size());
        m_filled = bytes.size();
    }

private:
    size_t m_limit;
    size_t m_capacity = 0;
    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_filled = 0;
};

// Reads until the buffer is full or the source has ended; true when it ended.
Result<bool> fill(ByteSource& source, Buffer& buffer)
{
    while (!buffer.full()) {
        size_t count = TRY(source.read(buffer.free_space()));
        if (count == 0)
            return true;
        buffer.added(count);
    }
    return false;
}

// The blocks cut from one buffer: their sizes in order, the bytes they cover from the front,
// and (once hashed) their digests.
struct Cuts {
    std::vector<uint32_t> sizes;
    std::vector<ContentHash> hashes;
    size_t covered = 0;
};

// Cuts the buffer's bytes into blocks. Cut points depend only on the bytes they see, so a cut
// is made only with a full block's worth ahead of it, or at the end of the content; the rest
// waits for the next buffer. With `candidates` (all of the buffer's) the cuts are looked up
// instead of hashed.
Cuts cut_blocks(FastCdc const& chunker, Buffer const& buffer, bool ended,
    std::vector<FastCdc::Candidate> const* candidates = nullptr)
{
    Cuts cuts;
    size_t const max_size = chunker.max_size();
    std::span<uint8_t const> bytes(buffer.data(), buffer.filled());
    while (true) {
        size_t remaining = buffer.filled() - cuts.covered;
        if (remaining == 0 || (!ended && remaining < max_size))
            break;
        size_t window = std::min(remaining, max_size);
        size_t length = candidates ? chunker.cut_at(bytes, cuts.covered, window, *candidates)
                                   : chunker.cut(bytes.subspan(cuts.covered, window));
        cuts.sizes.push_back(uint32_t(length));
        cuts.covered += length;
    }
    return cuts;
}

// Each block's digest; the blocks are spread over `team` when there is one.
void hash_blocks(Buffer const& buffer, Cuts& cuts, TaskTeam* team = nullptr)
{
    std::vector<size_t> offsets(cuts.sizes.size());
    size_t offset = 0;
    for (size_t index = 0; index < cuts.sizes.size(); ++index) {
        offsets[index] = offset;
        offset += cuts.sizes[index];
    }
    cuts.hashes.resize(cuts.sizes.size());
    auto hash_one = [&](size_t index) {
        cuts.hashes[index] = blake3_of(std::span<uint8_t const>(buffer.data() + offsets[index], cuts.sizes[index]));
    };
    if (team) {
        team->run(cuts.sizes.size(), hash_one);
        return;
    }
    for (size_t index = 0; index < cuts.sizes.size(); ++index)
        hash_one(index);
}

void add_blocks(ContentManifest& manifest, Cuts const& cuts)
{
    for (size_t index = 0; index < cuts.sizes.size(); ++index) {
        manifest.blocks.push_back(BlockRef { cuts.hashes[index], manifest.size, cuts.sizes[index] });
        manifest.size += cuts.sizes[index];
    }
}

// A helper thread that runs one task at a time for the pass that owns it. Should no thread
// start, the tasks run on the caller's thread instead.
class Lane {
public:
    explicit Lane(char const* name)
    {
        try {
            m_thread = std::thread([this] { run(); });
            pthread_setname_np(m_thread.native_handle(), name);
        } catch (std::system_error const&) {
        }
    }
    ~Lane()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard guard(m_lock);
            m_closing = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }
    Lane(Lane const&) = delete;
    Lane& operator=(Lane const&) = delete;

    // The previous task must have been waited for.
    void start(std::function<void()> task)
    {
        if (!m_thread.joinable()) {
            task();
            return;
        }
        {
            std::lock_guard guard(m_lock);
            m_task = std::move(task);
        }
        m_changed.notify_all();
    }
    void wait()
    {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [this] { return !m_task; });
    }

private:
    void run()
    {
        std::unique_lock guard(m_lock);
        while (true) {
            m_changed.wait(guard, [this] { return m_task || m_closing; });
            if (!m_task)
                return;
            guard.unlock();
            m_task();
            guard.lock();
            m_task = nullptr;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::function<void()> m_task; // guarded by m_lock; set while a task waits or runs
    bool m_closing = false;       // guarded by m_lock
    std::thread m_thread;
};

}

// Searches stretches of content for cut candidates on two helper threads while the caller
// goes on reading; collect() hands over what was found, in the order the stretches came.
class CandidateSearch {
public:
    // Stretches are handed over in pieces of about this size.
    static constexpr size_t piece = 1 << 20;

    explicit CandidateSearch(FastCdc const& chunker)
        : m_chunker(chunker)
    {
    }

    // Positions [from, to) of `bytes`, which must stay in place until collect().
    void add(std::span<uint8_t const> bytes, size_t from, size_t to)
    {
        size_t lane = m_added % m_lanes.size();
        if (m_pending[lane])
            take(lane);
        auto& found = m_found[lane];
        found.clear();
        m_pending[lane] = true;
        m_lanes[lane].start([this, bytes, from, to, &found] { m_chunker.find_candidates(bytes, from, to, found); });
        ++m_added;
    }

    // Everything found since the last call, appended to `out` in content order.
    void collect(std::vector<FastCdc::Candidate>& out)
    {
        // The older of two pending stretches is on the lane the next one would take.
        for (size_t back = m_lanes.size(); back > 0; --back) {
            size_t lane = (m_added - back) % m_lanes.size();
            if (m_added >= back && m_pending[lane])
                take(lane);
        }
        out.insert(out.end(), m_collected.begin(), m_collected.end());
        m_collected.clear();
    }

private:
    void take(size_t lane)
    {
        m_lanes[lane].wait();
        m_collected.insert(m_collected.end(), m_found[lane].begin(), m_found[lane].end());
        m_found[lane].clear();
        m_pending[lane] = false;
    }

    FastCdc const& m_chunker;
    std::array<std::vector<FastCdc::Candidate>, 2> m_found; // each written by its lane's task
    std::vector<FastCdc::Candidate> m_collected;
    std::array<bool, 2> m_pending {}; // whether the lane's stretch was not taken yet
    size_t m_added = 0;
    // Last, so they are stopped before what their tasks write to goes.
    std::array<Lane, 2> m_lanes { Lane("manifest-cut"), Lane("manifest-cut") };
};

// Reads like fill(), handing every piece read to `search` as it comes; `searched` is how much
// of the buffer's front was searched already.
Result<bool> fill_searching(ByteSource& source, Buffer& buffer, size_t& searched, CandidateSearch& search)
{
    bool ended = false;
    while (!buffer.full()) {
        auto space = buffer.free_space();
        size_t count = TRY(source.read(space.first(std::min(space.size(), CandidateSearch::piece))));
        if (count == 0) {
            ended = true;
            break;
        }
        buffer.added(count);
        if (buffer.filled() - searched >= CandidateSearch::piece) {
            search.add({ buffer.data(), buffer.filled() }, searched, buffer.filled());
            searched = buffer.filled();
        }
    }
    if (searched < buffer.filled()) {
        search.add({ buffer.data(), buffer.filled() }, searched, buffer.filled());
        searched = buffer.filled();
    }
    return ended;
}


Result<ContentManifest> content_manifest(ByteSource& source, uint64_t min_size, uint64_t avg_size, uint64_t max_size)
{
    auto chunker = TRY(FastCdc::create(min_size, avg_size, max_size));
    // Each buffer holds up to two blocks' worth: what the previous one could not cut yet and
    // at least one block more.
    size_t const limit = 2 * chunker.max_size();
    ContentManifest manifest;

    std::array<Buffer, 2> buffers { Buffer(limit), Buffer(limit) };
    bool ended = TRY(fill(source, buffers[0]));
    if (ended) {
        // Content that fits one buffer is done here: helper threads would cost more than they save.
        auto cuts = cut_blocks(chunker, buffers[0], true);
        Blake3Hasher whole;
        whole.update(std::span<uint8_t const>(buffers[0].data(), cuts.covered));
        hash_blocks(buffers[0], cuts);
        add_blocks(manifest, cuts);
        manifest.content_hash = whole.finish();
        return manifest;
    }

    // Larger content goes through a pipeline: this thread reads one buffer while two helpers
    // search what it read for cut points and two more digest the previous buffer, one into
    // the whole-content digest, the other block by block. Only the bytes of a buffer that were
    // cut are handed over, and a buffer is filled again only after the helpers are done with it.
    // Each digest lane is the caller of a small team, so neither is held to one thread's speed.
    std::array<Cuts, 2> cuts;
    TaskTeam whole_team(3, "manifest-whole");
    TaskTeam block_team(3, "manifest-block");
    WideBlake3Hasher wide_whole(whole_team);
    Lane whole_lane("manifest-whole");
    Lane block_lane("manifest-block");
    CandidateSearch search(chunker);
    std::vector<FastCdc::Candidate> candidates;
    size_t searched = 0; // bytes at the front of the current buffer handed to the search
    bool handed = false;
    size_t current = 0;
    while (true) {
        {
            // The first buffer was read before the search began.
            Buffer const& buffer = buffers[current];
            for (; searched < buffer.filled(); searched = std::min(buffer.filled(), searched + CandidateSearch::piece))
                search.add({ buffer.data(), buffer.filled() }, searched, std::min(buffer.filled(), searched + CandidateSearch::piece));
            search.collect(candidates);
        }
        cuts[current] = cut_blocks(chunker, buffers[current], ended, &candidates);
        whole_lane.wait();
        block_lane.wait();
        if (handed)
            add_blocks(manifest, cuts[1 - current]);
        Buffer const& buffer = buffers[current];
        Cuts& cut = cuts[current];
        whole_lane.start([&wide_whole, &buffer, covered = cut.covered] { wide_whole.update(std::span<uint8_t const>(buffer.data(), covered)); });
        block_lane.start([&buffer, &cut, &block_team] { hash_blocks(buffer, cut, &block_team); });
        handed = true;
        if (ended && cut.covered == buffer.filled())
            break;
        size_t next = 1 - current;
        buffers[next].reset(std::span<uint8_t const>(buffer.data() + cut.covered, buffer.filled() - cut.covered));
        // The bytes not cut yet move to the front of the next buffer with what is known of them.
        std::erase_if(candidates, [&](FastCdc::Candidate const& candidate) { return candidate.position < cut.covered; });
        for (auto& candidate : candidates)
            candidate.position -= cut.covered;
        searched = buffer.filled() - cut.covered;
        auto filled = fill_searching(source, buffers[next], searched, search);
        if (!filled) {
            whole_lane.wait();
            block_lane.wait();
            return fail(filled.error());
        }
        ended = *filled;
        current = next;
    }
    whole_lane.wait();
    block_lane.wait();
    add_blocks(manifest, cuts[current]);
    manifest.content_hash = wide_whole.finish();
    return manifest;
}

Result<ContentManifest> chunk_and_hash_file(std::string const& path)
{
    auto file = TRY(open_regular_file_at(AT_FDCWD, path));
    FileSource source(file.get());
    return content_manifest(source, chunk_min_size, chunk_avg_size, chunk_max_size);
}

OrderedJson manifest_to_json(ContentManifest const& manifest)
{
    OrderedJson blocks = OrderedJson::array();
    for (auto const& block : manifest.blocks) {
        OrderedJson entry = OrderedJson::object();
        entry["hash"] = block.hash.to_hex();
        entry["offset"] = block.offset;
        entry["size"] = block.size;
        blocks.push_back(std::move(entry));
    }
    OrderedJson value = OrderedJson::object();
    value["contentHash"] = manifest.content_hash.to_hex();
    value["size"] = manifest.size;
    value["blocks"] = std::move(blocks);
    return value;
}

Result<ContentManifest> manifest_from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, "manifest"));
    ContentManifest manifest;
    manifest.content_hash = TRY(parse_content_hash(TRY(fields.string("contentHash"))));
    manifest.size = TRY(fields.uint64("size"));
    auto const* blocks = TRY(fields.required("blocks"));
    if (!blocks->is_array())
        return fail(fields.error("blocks", "is not an array"));
    uint64_t offset = 0;
    for (auto const& item : *blocks) {
        auto block_fields = TRY(JsonFields::of(item, "block"));
        BlockRef block;
        block.hash = TRY(parse_content_hash(TRY(block_fields.string("hash"))));
        block.offset = TRY(block_fields.uint64("offset"));
        uint64_t size = TRY(block_fields.uint64("size"));
        if (size == 0 || size > UINT32_MAX)
            return fail(block_fields.error("size", "is out of range"));
        if (block.offset != offset)
            return fail(block_fields.error("offset", "does not follow the previous block"));
        block.size = uint32_t(size);
        offset += size;
        manifest.blocks.push_back(block);
    }
    if (offset != manifest.size)
        return fail(fields.error("size", "differs from the sum of the block sizes"));
    return manifest;
}

}
