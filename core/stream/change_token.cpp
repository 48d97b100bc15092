/*
 * Answers reads of a drive from its stream database. The listing and change reads first collect
 * their item rows under the lock, then load the pins and the queued writes, because the number of
 * rows decides how the writes are looked up. build_entry joins the three into one entry, with a
 * memo of pin answers that lives as long as that read. A change position travels as token text:
 * changes_since hands one out, the caller brings it back, and it is checked against the current
 * epoch and change before any rows are read. Functions that take a sql::Database take no lock
 * themselves.
 */
#include "core/stream/change_token.h"

#include <algorithm>
#include <limits>
#include <sqlite3.h>

#include "core/store/row_codec.h"

namespace drive {

namespace {

// A decimal with at most one leading sign; none for anything else or a value outside 64 bits.
std::optional<int64_t> parse_decimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    uint64_t magnitude = 0;
    // The range is lopsided by one: after a minus sign 9223372036854775808 still fits, otherwise
    // 9223372036854775807 is the largest.
    uint64_t const limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        // Tested before multiplying, so the product cannot wrap. For a positive number that has
        // reached 922337203685477580, a next digit 7 passes because (limit - 7) / 10 is that same
        // value, while 8 gives one less and is refused.
        if (magnitude > (limit - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The smallest 64-bit value is returned by name, since its magnitude has no positive int64_t
    // to negate.
    if (negative)
        return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
    return int64_t(magnitude);
}

// The lower bound matters as much as the upper: with a page size of 0 a single row would count as
// "more", the page would be cut to nothing, and back() would then be called on an empty vector.
uint32_t clamp_limit(uint32_t limit) { return std::clamp<uint32_t>(limit, 1, max_page_size); }

// The walk of pinned_through_ancestors. `known_parent` is the parent of `id` when the caller
// has just read its row, which saves the first parent query.
Result<bool> pinned_walk(sql::Database& db, Uuid id, std::optional<std::optional<Uuid>> known_parent,
    PinnedIds const& pins, PinnedMemo& memo)
{
    std::vector<Uuid> chain;
    Uuid current = id;
    bool answer = false;
    for (;;) {
        if (auto it = memo.find(current); it != memo.end()) {
            answer = it->second;
            break;
        }
        chain.push_back(current);
        if (pins.contains(current)) {
            answer = true;
            break;
        }
        // The size counts the starting node, so the walk stops after it and 4096 ancestors. An
        // unpinned parent cycle that is new to the memo ends only here, because the memo is filled
        // after the loop and cannot notice a node met earlier in the same walk.
        if (chain.size() > max_pin_depth)
            break;
        std::optional<Uuid> parent;
        // The outer optional says whether the parent is known, the inner one whether there is a
        // parent. It is cleared after one use, since it describes only the starting node; kept, it
        // would send each later step to the same parent.
        if (known_parent) {
            parent = *known_parent;
            known_parent.reset();
        } else {
            auto* statement = TRY(db.cached("SELECT parent_id FROM items WHERE id = ?1"));
            rows::ResetGuard guard(statement);
            TRY(rows::bind_uuid(*statement, 1, current));
            // A missing row, a NULL parent and a value that is not text all leave `parent` empty,
            // which ends the walk as not pinned.
            if (TRY(statement->step()) && sqlite3_column_type(statement->handle(), 0) == SQLITE_TEXT) {
                if (auto read = rows::uuid_column(*statement, 0))
                    parent = *read;
            }
        }
        if (!parent)
            break;
        current = *parent;
    }
    // Each node in the chain lies on the path to where the walk stopped, so one answer serves them
    // all. With A under B under a pinned C, asking about A stores true for A, B and C.
    for (auto const& node : chain)
        memo[node] = answer;
    return answer;
}

// The error kind of each node's first queued write (lowest seq), for the entries of one read.
// A small outbox is read once for the whole page; a large one is asked node by node.
class FirstWrites {
public:
    static Result<FirstWrites> load(sql::Database& db, size_t lookups)
    {
        FirstWrites writes;
        // The inner LIMIT is one more than `lookups`, so counting stops there however long the
        // outbox is. For 3 look-ups and 500 writes the count is 4, and the object is returned
        // unloaded; with 3 writes or fewer the table is read whole.
        auto* count = TRY(db.cached("SELECT COUNT(*) FROM (SELECT 1 FROM writes LIMIT ?1)"));
        {
            rows::ResetGuard guard(count);
            TRY(count->bind(1, int64_t(lookups) + 1));
            TRY(count->step());
            if (size_t(TRY(count->column_int64(0))) > lookups)
                return writes;
        }
        writes.m_loaded = true;
        auto* all = TRY(db.cached("SELECT node_id, seq, error_kind FROM writes"));
        rows::ResetGuard guard(all);
        while (TRY(all->step())) {
            if (sqlite3_column_type(all->handle(), 0) != SQLITE_TEXT)
                continue;
            auto node = std::string(TRY(all->column_text_view(0)));
            int64_t seq = sqlite3_column_int64(all->handle(), 1);
            auto kind = kind_of(*all, 2);
            // The rows come in no promised order, so the lowest seq is kept by comparison. For
            // seqs 9, 4, 7 of one node, 9 is inserted, 4 replaces it with its own kind, and 7
            // changes nothing.
            auto [it, inserted] = writes.m_first.try_emplace(std::move(node), seq, kind);
            if (!inserted && seq < it->second.first)
                it->second = { seq, kind };
        }
        return writes;
    }

    // Whether the node has a queued write (`synced` false then) and the first one's kind.
    Result<std::optional<ErrorKind>> of(sql::Database& db, Uuid id, bool& synced) const
    {
        rows::UuidText text(id);
        if (m_loaded) {
            auto it = m_first.find(std::string(text.view()));
            synced = it == m_first.end();
            return synced ? std::nullopt : it->second.second;
        }
        // The lowest seq picked here rather than by ORDER BY, which would sort in a temporary
        // tree on every call.
        auto* statement = TRY(db.cached("SELECT seq, error_kind FROM writes WHERE node_id = ?1"));
        rows::ResetGuard guard(statement);
        TRY(statement->bind(1, text.view()));
        // Until the loop has seen a row, `synced` also means "no first write yet", so the first
        // row is taken whatever its seq. It must therefore be cleared after the comparison, not
        // before.
        synced = true;
        int64_t first_seq = 0;
        std::optional<ErrorKind> kind;
        while (TRY(statement->step())) {
            int64_t seq = sqlite3_column_int64(statement->handle(), 0);
            if (synced || seq < first_seq) {
                first_seq = seq;
                kind = kind_of(*statement, 1);
            }
            synced = false;
        }
        return kind;
    }

private:
    static std::optional<ErrorKind> kind_of(sql::Statement const& statement, int column)
    {
        // The type test has to come first: value() below has no error path, and a write without an
        // error kind is an ordinary case that yields none.
        if (sqlite3_column_type(statement.handle(), column) != SQLITE_TEXT)
            return std::nullopt;
        return parse_error_kind(statement.column_text_view(column).value());
    }

    // False in a default-made object too, so FirstWrites {} is valid and makes of() query the
    // table for each node.
    bool m_loaded = false;
    std::unordered_map<std::string, std::pair<int64_t, std::optional<ErrorKind>>> m_first; // by node id text
};

// An item with an empty parent_id still reaches pinned_walk as a known parent, namely none, so the
// walk ends there without a query. `pins` and `memo` must belong together, since memo answers are
// used without looking at the pins again.
Result<StreamEntry> build_entry(sql::Database& db, StreamItem const& item, PinnedIds const& pins, PinnedMemo& memo,
    FirstWrites const& first_writes)
{
    StreamEntry entry;
    entry.id = item.id;
    entry.parent_id = item.parent_id;
    entry.name = item.name;
    entry.kind = item.kind;
    entry.size = item.size;
    entry.revision_id = item.revision_id;
    entry.version = item.version;
    entry.modified_ms = item.modified_ms;
    // With no pins at all nothing can be pinned, and the walk would only read parents.
    if (!pins.empty())
        entry.pinned = TRY(pinned_walk(db, item.id, item.parent_id, pins, memo));
    // Folders are not looked up and keep the defaults: synced, with no error.
    if (item.kind == NodeKind::File)
        entry.error = TRY(first_writes.of(db, item.id, entry.synced));
    return entry;
}

}

std::string ChangeToken::to_string() const
{
    std::string text = "v1:" + std::to_string(epoch) + ":" + std::to_string(change);
    if (id)
        text += ":" + id->to_string();
    return text;
}

std::optional<ChangeToken> parse_change_token(std::string_view text)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        size_t colon = text.find(':', start);
        pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        // Splitting ends at the sixth piece, so a long run of colons cannot grow the vector
        // further; the count check below refuses such text anyway.
        if (colon == std::string_view::npos || pieces.size() > 5)
            break;
        start = colon + 1;
    }
    if (pieces.size() < 3 || pieces.size() > 4 || pieces[0] != "v1")
        return std::nullopt;
    auto epoch = parse_decimal(pieces[1]);
    auto change = parse_decimal(pieces[2]);
    if (!epoch || !change)
        return std::nullopt;
    ChangeToken token { *epoch, *change, std::nullopt };
    if (pieces.size() == 4) {
        auto id = parse_id(pieces[3]);
        if (!id)
            return std::nullopt;
        token.id = *id;
    }
    return token;
}

Result<std::string> current_change_token(StreamStore& store)
{
    auto state = TRY(current_state(store));
    // Without an id the token stands after the whole of this change number, so items carrying that
    // number are not delivered again.
    return ChangeToken { state.epoch, state.change, std::nullopt }.to_string();
}

Result<StreamState> current_state(StreamStore& store)
{
    auto db = store.lock_stream_db();
    return read_stream_state(*db);
}

Result<std::optional<StreamChanges>> changes_since(StreamStore& store, std::string_view token_text, uint32_t limit)
{
    auto db = store.lock_stream_db();
    auto state = TRY(read_stream_state(*db));
    auto token = parse_change_token(token_text);
    // With the store at epoch 3 and change 40, "v1:2:10" and "v1:3:41" give none, while "v1:3:40"
    // is accepted.
    if (!token || token->epoch != state.epoch || token->change > state.change)
        return std::optional<StreamChanges>();
    uint32_t n = clamp_limit(limit);

    // Two forms of one condition, each walking items_change in order: after a whole change
    // number, or after an id within it.
    static std::string const after_change = std::string("SELECT ") + stream_item_columns
        + ", change FROM items\nWHERE change > ?1\nORDER BY change, id LIMIT ?2";
    // The pair is compared by change first and by id only on a tie. After change 7 and id B, the
    // row (7, C) and every row of change 8 follow, but (7, A) does not. The extra parameter moves
    // the limit from ?2 to ?3, which the binding below has to match.
    static std::string const after_id = std::string("SELECT ") + stream_item_columns
        + ", change FROM items\nWHERE (change, id) > (?1, ?2)\nORDER BY change, id LIMIT ?3";
    auto* statement = TRY(db->cached(token->id ? after_id : after_change));
    std::vector<std::pair<StreamItem, int64_t>> rows_read;
    {
        rows::ResetGuard guard(statement);
        TRY(statement->bind(1, token->change));
        if (token->id) {
            TRY(rows::bind_uuid(*statement, 2, *token->id));
            TRY(statement->bind(3, int64_t(n) + 1));
        } else {
            TRY(statement->bind(2, int64_t(n) + 1));
        }
        rows_read.reserve(n + 1);
        while (TRY(statement->step())) {
            auto item = TRY(read_stream_item(*statement));
            // Index 10 is the `change` column appended after stream_item_columns, so a column
            // added to or taken from that list moves it.
            rows_read.emplace_back(std::move(item), TRY(statement->column_int64(10)));
        }
    }

    StreamChanges changes;
    // One row more than the page was asked for, and its presence alone shows that more follows.
    // With a limit of 2 and three rows read, the third is dropped and the token names the second,
    // so the next call starts at the third.
    changes.has_more = rows_read.size() > n;
    if (changes.has_more) {
        rows_read.resize(n);
        // The id is written for every cut page, even when the dropped row has a higher change
        // number; the pair comparison continues correctly in both cases.
        changes.token = ChangeToken { state.epoch, rows_read.back().second, rows_read.back().first.id }.to_string();
    } else {
        // Taken from the state rather than the last row, so it also works when no rows were found.
        // The state was read under the same lock as the rows.
        changes.token = ChangeToken { state.epoch, state.change, std::nullopt }.to_string();
    }
    auto pins = TRY(pinned_ids(*db));
    PinnedMemo memo;
    // The rows are already cut to the page, so their number is an upper bound on the look-ups:
    // removed items and folders need none.
    auto first_writes = TRY(FirstWrites::load(*db, rows_read.size()));
    for (auto const& [item, change] : rows_read) {
        if (item.removed)
            changes.removed.push_back(item.id);
        else
            changes.entries.push_back(TRY(build_entry(*db, item, pins, memo, first_writes)));
    }
    return std::optional<StreamChanges>(std::move(changes));
}

Result<StreamListing> list_page(StreamStore& store, std::optional<std::string> const& after, uint32_t limit)
{
    auto db = store.lock_stream_db();
    uint32_t n = clamp_limit(limit);
    // Pages continue by id, not by offset, and each call takes its own lock. An item added between
    // two calls with an id at or below `after` does not appear in the later pages.
    static std::string const sql = std::string("SELECT ") + stream_item_columns + " FROM items WHERE removed = 0 AND id > ?1 ORDER BY id LIMIT ?2";
    auto* statement = TRY(db->cached(sql));
    std::vector<StreamItem> items;
    {
        rows::ResetGuard guard(statement);
        TRY(statement->bind(1, std::string_view(after ? *after : std::string())));
        TRY(statement->bind(2, int64_t(n) + 1));
        items.reserve(n + 1);
        while (TRY(statement->step()))
            items.push_back(TRY(read_stream_item(*statement)));
    }
    StreamListing listing;
    if (items.size() > n) {
        items.resize(n);
        // The last id kept, not the one dropped, because the query's comparison excludes `after`
        // itself.
        listing.next = items.back().id.to_string();
    }
    auto pins = TRY(pinned_ids(*db));
    PinnedMemo memo;
    auto first_writes = TRY(FirstWrites::load(*db, items.size()));
    listing.entries.reserve(items.size());
    for (auto const& item : items)
        listing.entries.push_back(TRY(build_entry(*db, item, pins, memo, first_writes)));
    return listing;
}

Result<std::vector<StreamEntry>> list_children(StreamStore& store, Uuid parent)
{
    auto db = store.lock_stream_db();
    static std::string const sql = std::string("SELECT ") + stream_item_columns + " FROM items WHERE parent_id = ?1 AND removed = 0";
    auto* statement = TRY(db->cached(sql));
    std::vector<StreamItem> items;
    {
        rows::ResetGuard guard(statement);
        TRY(rows::bind_uuid(*statement, 1, parent));
        while (TRY(statement->step()))
            items.push_back(TRY(read_stream_item(*statement)));
    }
    // The query has no ORDER BY, so the order by id comes from here.
    std::sort(items.begin(), items.end(), [](StreamItem const& a, StreamItem const& b) { return a.id < b.id; });
    auto pins = TRY(pinned_ids(*db));
    // Siblings gain most from the memo: once one child's walk has gone through the parent, the
    // walk of the next unpinned child stops there without a query.
    PinnedMemo memo;
    auto first_writes = TRY(FirstWrites::load(*db, items.size()));
    std::vector<StreamEntry> entries;
    entries.reserve(items.size());
    for (auto const& item : items)
        entries.push_back(TRY(build_entry(*db, item, pins, memo, first_writes)));
    return entries;
}

Result<std::optional<StreamEntry>> entry_for(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    auto pins = TRY(pinned_ids(*db));
    // Handled before get_item, which would find no row for the root. With no ancestors to walk,
    // its own pin settles the answer.
    if (id == store.root_id()) {
        StreamEntry root;
        root.id = id;
        root.kind = NodeKind::Folder;
        root.pinned = pins.contains(id);
        return std::optional<StreamEntry>(std::move(root));
    }
    auto item = TRY(get_item(*db, id));
    if (!item || item->removed)
        return std::optional<StreamEntry>();
    PinnedMemo memo;
    return std::optional<StreamEntry>(TRY(build_entry(*db, *item, pins, memo, FirstWrites {})));
}

Result<bool> is_pinned(StreamStore& store, Uuid id)
{
    auto db = store.lock_stream_db();
    auto pins = TRY(pinned_ids(*db));
    PinnedMemo memo;
    return pinned_through_ancestors(*db, id, pins, memo);
}

void notify_worker(StreamStore& store) { (void)store.send_to_worker(ControlCommand::LocalChange); }

// Read anew for each answer and not kept between calls, so a changed pin shows in the next read.
Result<PinnedIds> pinned_ids(sql::Database& db)
{
    auto* statement = TRY(db.cached("SELECT node_id FROM pins"));
    rows::ResetGuard guard(statement);
    PinnedIds pins;
    while (TRY(statement->step())) {
        if (sqlite3_column_type(statement->handle(), 0) != SQLITE_TEXT)
            continue;
        if (auto id = rows::uuid_column(*statement, 0))
            pins.insert(*id);
    }
    return pins;
}

// Each file costs its own query of the queued writes here. A caller may share `memo` between calls
// only while the pins and the parent links stay the same, as stored answers are not checked again.
Result<StreamEntry> entry_from_item(sql::Database& db, StreamItem const& item, PinnedIds const& pins, PinnedMemo& memo)
{
    return build_entry(db, item, pins, memo, FirstWrites {});
}

Result<bool> pinned_through_ancestors(sql::Database& db, Uuid id, PinnedIds const& pins, PinnedMemo& memo)
{
    return pinned_walk(db, id, std::nullopt, pins, memo);
}

Result<bool> pinned_through_ancestors(sql::Database& db, Uuid id, std::optional<Uuid> parent, PinnedIds const& pins,
    PinnedMemo& memo)
{
    // The wrapping is spelled out so that an empty `parent` arrives as "known to have none" and
    // not as "unknown", which would cause the look-up this overload saves.
    return pinned_walk(db, id, std::optional<std::optional<Uuid>>(parent), pins, memo);
}

}
