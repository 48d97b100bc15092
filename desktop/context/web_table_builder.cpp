/*
 * Turns the web client's files into a lookup table: compressed bytes placed by a perfect hash of
 * their paths, plus the script hashes for a content security policy. build_web_table drives it
 * all: it sorts and checks the paths, hashes the scripts from the uncompressed bytes, finds a slot
 * for each file, compresses on several threads and moves the results into their slots. Views over
 * the finished storage are made last, because they point into the table's own strings and vectors.
 * The same files in another order lead to the same placement.
 */
#include "desktop/context/web_table_builder.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>

#include <brotli/encode.h>
#include <sodium.h>

#include "desktop/context/web_path_hash.h"

namespace drive {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether `text` at `at` begins with the tag name `name` (given in lower case), followed by the
// end of the name.
bool tag_at(std::string_view text, size_t at, std::string_view name)
{
    // There must be room for the name and one character after it, so "<script" at the very end of
    // a page is not a tag.
    if (text.size() - at < name.size() + 1)
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (lower(text[at + i]) != name[i])
            return false;
    }
    // The character after the name tells "<script>" from "<scripts>", which begins with the same
    // letters.
    char after = text[at + name.size()];
    return is_html_space(after) || after == '>' || after == '/';
}

struct OpenTag {
    size_t end = 0;  // just past the ">"
    bool has_src = false;
};

// Reads the attributes of a tag whose name ends at `at`; nothing when the tag never closes.
std::optional<OpenTag> read_open_tag(std::string_view text, size_t at)
{
    OpenTag tag;
    size_t i = at;
    while (i < text.size()) {
        char c = text[i];
        if (c == '>') {
            tag.end = i + 1;
            return tag;
        }
        // A slash separates attributes just as a space does, so in type="module"/src="/a.js" the
        // second attribute is still seen.
        if (is_html_space(c) || c == '/') {
            ++i;
            continue;
        }
        size_t name_start = i;
        while (i < text.size() && !is_html_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/')
            ++i;
        std::string name;
        for (size_t k = name_start; k < i; ++k)
            name.push_back(lower(text[k]));
        // The whole name has to match, so "data-src" doesn't count as a source.
        if (name == "src")
            tag.has_src = true;
        while (i < text.size() && is_html_space(text[i]))
            ++i;
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && is_html_space(text[i]))
                ++i;
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                // Jumping to the matching quote keeps a ">" inside the value, as in data-x="a>b",
                // from ending the tag.
                size_t close = text.find(text[i], i + 1);
                if (close == std::string_view::npos)
                    return std::nullopt;
                i = close + 1;
            } else {
                // An unquoted value runs through slashes: in type=module/src=/a.js the value is
                // "module/src=/a.js" and there is no src attribute.
                while (i < text.size() && !is_html_space(text[i]) && text[i] != '>')
                    ++i;
            }
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> compress(std::span<uint8_t const> bytes, std::string_view path, int quality)
{
    // The mode only tunes the encoder to the kind of data; the stream is decoded the same way
    // whichever is chosen.
    BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
    if (path.ends_with(".woff2") || path.ends_with(".woff") || path.ends_with(".ttf"))
        mode = BROTLI_MODE_FONT;
    else if (path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".css") || path.ends_with(".html")
        || path.ends_with(".svg") || path.ends_with(".json"))
        mode = BROTLI_MODE_TEXT;
    size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    // 0 means the bound overflowed; the encoder then needs room for the input and a little.
    std::vector<uint8_t> encoded(size != 0 ? size : bytes.size() + 1024);
    // `size` goes in as the room available and comes back as the length written, hence the resize
    // afterwards.
    size = encoded.size();
    // An empty result can stand for failure because even an empty input compresses to at least one
    // byte.
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, bytes.size(), bytes.data(), &size, encoded.data()))
        return {};
    encoded.resize(size);
    encoded.shrink_to_fit();
    return encoded;
}

// Compresses every file on a few threads: quality 11 takes about a second per megabyte, and the
// table's files are independent.
Result<std::vector<std::vector<uint8_t>>> compress_all(std::vector<WebFile> const& files, int quality)
{
    // The full size is set before the threads start, so each thread writes its own elements,
    // nothing is reallocated and no lock is needed.
    std::vector<std::vector<uint8_t>> stored(files.size());
    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    auto work = [&] {
        // The atomic increment hands each index to one thread only, and a thread stops when it
        // draws an index past the last file.
        for (size_t i = next++; i < files.size(); i = next++) {
            stored[i] = compress(files[i].bytes, files[i].path, quality);
            if (stored[i].empty())
                failed = true;
        }
    };
    // hardware_concurrency may return 0 when the number is unknown; the clamp makes that 1, and
    // the calling thread then does all the work alone.
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    {
        // The threads join when `team` is destroyed at the end of this block, so `failed` and
        // `stored` are read only after all of them have finished.
        std::vector<std::jthread> team;
        for (unsigned i = 1; i < threads; ++i)
            team.emplace_back(work);
        work();
    }
    if (failed)
        return fail(CoreError::invalid_value("brotli could not compress a file"));
    return stored;
}

struct PerfectHash {
    uint64_t salt = 0;
    // There is one displacement per bucket, and as many buckets as files.
    std::vector<uint32_t> displacements;
    std::vector<uint32_t> slot_of;  // by file index
};

// Advances `state` and scrambles it into the next salt. The sequence depends only on the starting
// state, so a build can be repeated exactly.
uint64_t next_salt(uint64_t& state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Hash and displace: the keys of the fullest buckets are placed first, each bucket with the
// smallest displacement that puts all of its keys in free slots.
std::optional<PerfectHash> place(std::vector<WebFile> const& files, uint64_t salt)
{
    // Buckets, slots and files are equal in number, so a successful placement fills every slot
    // exactly once.
    auto count = static_cast<uint32_t>(files.size());
    PerfectHash placed;
    placed.salt = salt;
    placed.displacements.assign(count, 0);
    placed.slot_of.assign(count, 0);
    std::vector<uint64_t> hashes(count);
    std::vector<std::vector<uint32_t>> buckets(count);
    for (uint32_t i = 0; i < count; ++i) {
        hashes[i] = web_path_hash(files[i].path, salt);
        buckets[web_path_bucket(hashes[i], count)].push_back(i);
    }
    std::vector<uint32_t> order(count);
    std::iota(order.begin(), order.end(), 0u);
    // A full bucket needs several free slots at once, which is easiest while the table is still
    // empty. The stable sort keeps equal buckets in index order, so the result is repeatable.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });
    std::vector<bool> taken(count, false);
    std::vector<uint32_t> slots;
    for (uint32_t bucket : order) {
        auto const& keys = buckets[bucket];
        // Buckets are sorted by falling size, so after the first empty one there are no more keys;
        // their displacements stay 0.
        if (keys.empty())
            break;
        bool done = false;
        for (uint32_t displacement = 0; displacement < (1u << 20) && !done; ++displacement) {
            slots.clear();
            for (uint32_t key : keys) {
                uint32_t slot = web_path_slot(hashes[key], displacement, count);
                // `taken` is updated only once the whole bucket fits, so two keys of this bucket
                // that want the same slot are caught by searching `slots`.
                if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end())
                    break;
                slots.push_back(slot);
            }
            // The break above left a key without a slot, so the next displacement is tried with
            // nothing yet marked as taken.
            if (slots.size() != keys.size())
                continue;
            for (size_t k = 0; k < keys.size(); ++k) {
                taken[slots[k]] = true;
                placed.slot_of[keys[k]] = slots[k];
            }
            placed.displacements[bucket] = displacement;
            done = true;
        }
        // Another salt is then needed. Two paths with the same hash, for instance, share a slot
        // under every displacement.
        if (!done)
            return std::nullopt;
    }
    return placed;
}

Result<PerfectHash> perfect_hash(std::vector<WebFile> const& files)
{
    // Starting from 0 each time gives the same salts in the same order for every build. With no
    // files the first attempt succeeds with empty lists.
    uint64_t state = 0;
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (auto placed = place(files, next_salt(state)))
            return std::move(*placed);
    }
    return fail(CoreError::invalid_value("no perfect hash found for the web files' paths"));
}

bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

}

std::string script_hash_source(std::span<uint8_t const> bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    // The length includes the closing zero: 44 characters for the 32 digest bytes, and one more.
    char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

// Searches from one "<" to the next. In "<script>run()</script>" the opening tag ends at 8 and the
// closing tag starts at 13, so the script is the five characters from 8. The results are views
// into `page`, which must outlive them.
Result<std::vector<std::string_view>> inline_scripts(std::string_view page)
{
    std::vector<std::string_view> scripts;
    size_t i = 0;
    while ((i = page.find('<', i)) != std::string_view::npos) {
        if (page.substr(i).starts_with("<!--")) {
            size_t end = page.find("-->", i + 4);
            // A comment that never ends hides the rest of the page, so the scripts found so far
            // are the answer.
            if (end == std::string_view::npos)
                break;
            i = end + 3;
            continue;
        }
        if (!tag_at(page, i + 1, "script")) {
            ++i;
            continue;
        }
        // The name ends 7 characters after `i`: the "<" and the six letters of "script".
        auto tag = read_open_tag(page, i + 7);
        if (!tag)
            return fail(CoreError::invalid_value("a script tag never closes"));
        // The content ends at the first "</script" followed by the end of the name.
        size_t close = tag->end;
        for (;;) {
            close = page.find("</", close);
            if (close == std::string_view::npos)
                return fail(CoreError::invalid_value("a script has no closing tag"));
            // The text of a script may contain "</p>" or "</scripts>"; neither ends it, and the
            // search goes on behind the "</".
            if (tag_at(page, close + 2, "script"))
                break;
            close += 2;
        }
        // A script with a source must be closed too, but its content isn't listed.
        if (!tag->has_src)
            scripts.push_back(page.substr(tag->end, close - tag->end));
        i = close + 2;
    }
    return scripts;
}

bool BuiltWebTable::replace_stored(std::string_view path, std::vector<uint8_t> stored)
{
    for (size_t slot = 0; slot < m_paths.size(); ++slot) {
        if (m_paths[slot] != path)
            continue;
        // The assignment gives up the old bytes, so the entry's view has to be pointed at the new
        // ones at once.
        m_stored[slot] = std::move(stored);
        m_entries[slot].stored = m_stored[slot];
        return true;
    }
    return false;
}

Result<std::unique_ptr<BuiltWebTable>> build_web_table(std::vector<WebFile> files, int quality)
{
    // sodium_init returns 1 when the library was started before, so only a negative result is a
    // failure.
    if (sodium_init() < 0)
        return fail(CoreError::invalid_value("libsodium could not start"));
    // Sorting makes the result independent of the order the files came in, and puts equal paths
    // side by side for the check below.
    std::sort(files.begin(), files.end(), [](WebFile const& a, WebFile const& b) { return a.path < b.path; });
    for (size_t i = 0; i < files.size(); ++i) {
        if (!files[i].path.starts_with('/'))
            return fail(CoreError::invalid_value("a web file's path must begin with \"/\": " + files[i].path));
        if (i > 0 && files[i].path == files[i - 1].path)
            return fail(CoreError::invalid_value("two web files have the path " + files[i].path));
    }
    auto table = std::make_unique<BuiltWebTable>();
    for (auto const& file : files) {
        if (is_script(file.path))
            table->m_global_hashes.push_back(script_hash_source(file.bytes));
        if (!file.path.ends_with(".html"))
            continue;
        std::string_view text(reinterpret_cast<char const*>(file.bytes.data()), file.bytes.size());
        auto scripts = inline_scripts(text);
        if (!scripts)
            return fail(CoreError::invalid_value(file.path + ": " + scripts.error().message()));
        // Only pages with at least one inline script are recorded, so no page has an empty hash
        // list.
        if (scripts->empty())
            continue;
        table->m_page_names.push_back(file.path);
        auto& hashes = table->m_page_hashes.emplace_back();
        for (auto script : *scripts)
            hashes.push_back(script_hash_source({ reinterpret_cast<uint8_t const*>(script.data()), script.size() }));
    }
    // The hashes were added in the order of the paths, so they need a sort of their own.
    std::sort(table->m_global_hashes.begin(), table->m_global_hashes.end());

    // The placement hashes the paths, and the file type is read from them for compression, so both
    // steps come before the paths are moved out below.
    auto placed = TRY(perfect_hash(files));
    auto stored = TRY(compress_all(files, quality));
    table->m_paths.resize(files.size());
    table->m_stored.resize(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        // With slot_of { 2, 0, 1 } the first file goes to slot 2, the second to slot 0 and the
        // third to slot 1.
        table->m_paths[placed.slot_of[i]] = std::move(files[i].path);
        table->m_stored[placed.slot_of[i]] = std::move(stored[i]);
    }
    table->m_displacements = std::move(placed.displacements);

    // From here on the strings and byte vectors must stay where they are. A short string keeps its
    // characters inside itself, so growing m_paths or a hash list now would leave views pointing
    // at freed memory.
    for (size_t slot = 0; slot < table->m_paths.size(); ++slot)
        table->m_entries.push_back({ table->m_paths[slot], table->m_stored[slot] });
    table->m_global_hash_views.assign(table->m_global_hashes.begin(), table->m_global_hashes.end());
    for (auto const& hashes : table->m_page_hashes)
        table->m_page_hash_views.emplace_back(hashes.begin(), hashes.end());
    for (size_t page = 0; page < table->m_page_names.size(); ++page)
        table->m_pages.push_back({ table->m_page_names[page], table->m_page_hash_views[page] });
    table->m_data = EmbeddedTableData { table->m_entries, table->m_global_hash_views, table->m_pages, table->m_displacements,
        placed.salt };
    return table;
}

}
