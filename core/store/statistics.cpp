/*
 * Groups per-day sync counts into today, week and total figures, and carries them across a store
 * reset in a JSON side file. Store::reset_locked writes that file with serialize_stats_history
 * before it deletes the database. The next Store::open merges it into the new tables through
 * import_kept_stats, then removes it. Figures from the file and from the tables both go through
 * summarize_stats, so they follow the same day and week rules.
 */
#include "core/store/statistics.h"

#include <cerrno>
#include <cstdio>

#include <sqlite3.h>

#include "core/fs/file_io.h"
#include "core/store/row_codec.h"
#include "core/store/store.h"

namespace drive {

namespace {

constexpr int64_t ms_per_day = 86'400'000;

Result<std::pair<int64_t, Counts>> day_from_json(Json const& value)
{
    if (!value.is_array() || value.size() != 2)
        return fail(CoreError::serialization("invalid statistics day: expected a day number and its counts"));
    int64_t day = TRY(json_int64(value[0], "a statistics day number"));
    return std::pair(day, TRY(counts_from_json(value[1])));
}

}

int64_t stats_day(int64_t ms)
{
    int64_t day = ms / ms_per_day;
    // Division truncates towards zero, so a negative time inside a day lands one day too high: -1
    // gives day 0 with remainder -1 and is stepped down to -1. An exact -86'400'000 leaves no
    // remainder and stays at -1.
    if (ms % ms_per_day < 0)
        --day;
    return day;
}

std::string serialize_stats_history(StatsHistory const& history)
{
    OrderedJson json = OrderedJson::object();
    json["identity"] = store_identity_to_json(history.identity);
    OrderedJson days = OrderedJson::array();
    for (auto const& [day, counts] : history.days)
        days.push_back(OrderedJson::array({ day, counts_to_json(counts) }));
    json["days"] = std::move(days);
    json["last_full_sync"] = history.last_full_sync ? OrderedJson(*history.last_full_sync) : OrderedJson(nullptr);
    return write_json(json);
}

Result<StatsHistory> parse_stats_history(std::string_view text)
{
    auto json = TRY(parse_json(text));
    auto fields = TRY(JsonFields::of(json, "StatsHistory"));
    StatsHistory history;
    history.identity = TRY(store_identity_from_json(*TRY(fields.required("identity"))));
    auto const* days = TRY(fields.required("days"));
    // An object would also iterate, so without this check {} would pass as a history with no days.
    if (!days->is_array())
        return fail(fields.error("days", "expected a sequence"));
    for (auto const& day : *days)
        history.days.push_back(TRY(day_from_json(day)));
    history.last_full_sync = TRY(fields.optional_int64("last_full_sync"));
    return history;
}

StatsSummary summarize_stats(std::vector<std::pair<int64_t, Counts>> const& days,
    std::optional<int64_t> last_full_sync, int64_t now)
{
    int64_t today = stats_day(now);
    int64_t weekday = (today + 3) % 7; // day 0 was a Thursday; 0 is Monday
    // The remainder takes the sign of today + 3. Day -4, a Sunday, gives -1, which becomes 6, so
    // its week starts at day -10.
    if (weekday < 0)
        weekday += 7;
    int64_t week_start = today - weekday;
    StatsSummary summary;
    for (auto const& [day, counts] : days) {
        // The tests are independent, so today's counts go into all three figures. Days may come in
        // any order, and a repeated day is added again.
        if (day == today)
            summary.today += counts;
        if (day >= week_start && day <= today)
            summary.week += counts;
        summary.total += counts;
    }
    summary.last_full_sync = last_full_sync;
    return summary;
}

OrderedJson stats_summary_to_json(StatsSummary const& summary)
{
    OrderedJson json = OrderedJson::object();
    json["today"] = counts_to_json(summary.today);
    json["week"] = counts_to_json(summary.week);
    json["total"] = counts_to_json(summary.total);
    json["lastFullSync"] = summary.last_full_sync ? OrderedJson(*summary.last_full_sync) : OrderedJson(nullptr);
    return json;
}

std::filesystem::path stats_side_file_path(std::filesystem::path const& database_path)
{
    return std::filesystem::path(database_path).replace_extension("stats.json");
}

std::filesystem::path stats_temp_file_path(std::filesystem::path const& database_path)
{
    return std::filesystem::path(database_path).replace_extension("stats.tmp");
}

std::filesystem::path stats_bad_file_path(std::filesystem::path const& database_path)
{
    auto path = stats_side_file_path(database_path);
    path += ".bad";
    return path;
}

Result<StatsSummary> read_kept_stats(std::filesystem::path const& database_path, StoreIdentity const& expected, int64_t now)
{
    auto bytes = read_whole_file(stats_side_file_path(database_path));
    if (!bytes) {
        // No file means no kept figures. Other read errors are passed on, so an unreadable file
        // does not look like zero counts.
        if (bytes.error().is_not_found_io())
            return StatsSummary {};
        return fail(bytes.error());
    }
    auto history = TRY(parse_stats_history(*bytes));
    if (history.identity != expected)
        return fail(CoreError::invalid_value("statistics identity mismatch"));
    return summarize_stats(history.days, history.last_full_sync, now);
}

Result<std::vector<std::pair<int64_t, Counts>>> Store::load_stats_days()
{
    auto* statement = TRY(m_database.cached("SELECT day, counts FROM sync_stats"));
    rows::ResetGuard guard(statement);
    std::vector<std::pair<int64_t, Counts>> days;
    while (TRY(statement->step())) {
        int64_t day = TRY(statement->column_int64(0));
        // SQLite's column text is valid only until the next step, so the counts are decoded inside
        // the loop.
        days.emplace_back(day, TRY(deserialize_counts(TRY(statement->column_text_view(1)))));
    }
    return days;
}

Result<std::optional<int64_t>> Store::last_full_sync()
{
    auto* statement = TRY(m_database.cached("SELECT last_full_sync FROM sync_stats_state WHERE singleton = 1"));
    rows::ResetGuard guard(statement);
    // A missing row is an error, while a NULL in the row means no full sync is recorded and comes
    // back as nullopt.
    if (!TRY(statement->step()))
        return fail(CoreError::database(SQLITE_NOTFOUND, "the store has no statistics state row"));
    return TRY(statement->column_optional_int64(0));
}

Result<void> Store::record_full_sync(int64_t now)
{
    // Writes only when the stored time is more than 60 000 ms before now. With 1 000 000 stored, 1
    // 060 000 changes nothing and 1 060 001 replaces it. A now earlier than the stored time
    // changes nothing either.
    auto* statement = TRY(m_database.cached(
        "UPDATE sync_stats_state SET last_full_sync = ?1"
        " WHERE singleton = 1 AND (last_full_sync IS NULL OR last_full_sync < ?1 - 60000)"));
    TRY(statement->bind(1, now));
    return statement->run();
}

Result<StatsSummary> Store::stats_summary(int64_t now)
{
    auto days = TRY(load_stats_days());
    return summarize_stats(days, TRY(last_full_sync()), now);
}

// Called by Store::open after configure, so the tables exist and m_identity has been checked
// against the database. An error here fails the open.
Result<void> Store::import_kept_stats()
{
    auto side_file = stats_side_file_path(m_path);
    auto bytes = read_whole_file(side_file);
    if (!bytes) {
        // Gone: nothing kept, or another handle opening at the same moment took it back.
        if (bytes.error().is_not_found_io())
            return {};
        return fail(bytes.error());
    }
    // Not wrapped in TRY, because a parse failure must reach the branch below. There the rename
    // replaces an earlier .bad file, and ENOENT is accepted since another handle may have moved
    // the file first.
    auto history = parse_stats_history(*bytes);
    if (!history || history->identity != m_identity) {
        // A damaged or foreign file must not make the drive unopenable: set it aside, where it
        // can still be looked at, and open without it.
        if (std::rename(side_file.c_str(), stats_bad_file_path(m_path).c_str()) != 0 && errno != ENOENT)
            return fail(CoreError::from_errno(errno));
        return {};
    }

    auto transaction = TRY(sql::Transaction::begin(m_database, sql::TransactionKind::Immediate));
    for (auto const& [day, counts] : history->days) {
        // A day already in the table keeps its own counts; the kept ones are dropped, not added,
        // which lets an import be repeated.
        auto* insert = TRY(m_database.cached("INSERT OR IGNORE INTO sync_stats VALUES (?1, ?2)"));
        TRY(insert->bind(1, day));
        TRY(insert->bind(2, std::string_view(serialize_counts(counts))));
        TRY(insert->run());
    }
    if (history->last_full_sync) {
        // Only moves the time forward, without the 60 000 ms margin of record_full_sync.
        auto* update = TRY(m_database.cached(
            "UPDATE sync_stats_state SET last_full_sync = ?1"
            " WHERE singleton = 1 AND (last_full_sync IS NULL OR last_full_sync < ?1)"));
        TRY(update->bind(1, *history->last_full_sync));
        TRY(update->run());
    }
    TRY(transaction.commit());
    // Imported twice changes nothing, so a failed removal only means the next open repeats it.
    return remove_if_present(side_file);
}

}
