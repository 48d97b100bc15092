/*
 * Checks the aggregation of drive rows, the state and reason texts, and the JSON written as text.
 * Aggregation is driven by a table of rows and expected results. The JSON tests build the same
 * value a second time as an OrderedJson document and require both texts to be identical, so key
 * order, escaping and nulls are compared together. `row` and `full_row` supply the input, and
 * `reference_row` gives the expected object of one row to both the row test and the snapshot test.
 */
#include "desktop/sync/status.h"

#include <gtest/gtest.h>

#include "core/store/statistics.h"
#include "desktop/sync/json_text.h"

namespace drive {
namespace {

// Sets just the two fields the aggregation table varies; the rest keep their defaults, which also
// makes this the idle row of the JSON tests.
NamespaceStatus row(SyncState state, SyncReason reason = SyncReason::None)
{
    NamespaceStatus status;
    status.state = state;
    status.reason = reason;
    return status;
}

// The table pins the rank of states, not the order of rows: with Error listed before Offline the
// result is Offline. The reason comes from the row that wins, so Error with PlanLimit beside
// Syncing gives Syncing with None. Removed is the exception: its rows carry None and the result is
// AccessRemoved.
TEST(AggregateState, FollowsThePrecedenceOfStates)
{
    using S = SyncState;
    using R = SyncReason;
    // One call and its expected pair. An empty `rows` stands for a service without drives, and an
    // `override_reason` other than None for a stopped session.
    struct Case {
        std::vector<NamespaceStatus> rows;
        R override_reason;
        bool paused;
        S state;
        R reason;
    } const cases[] = {
        { {}, R::None, false, S::Starting, R::None },
        { {}, R::None, true, S::Paused, R::User },
        { { row(S::NotSynced), row(S::NotSynced) }, R::None, true, S::NotSynced, R::None },
        { { row(S::Syncing), row(S::SignedOut, R::DeviceRevoked) }, R::None, false, S::SignedOut, R::DeviceRevoked },
        { { row(S::UpToDate), row(S::NotSynced) }, R::None, false, S::UpToDate, R::None },
        { { row(S::UpToDate), row(S::NotSynced) }, R::None, true, S::Paused, R::User },
        { { row(S::Paused, R::QuotaExceeded), row(S::UpToDate) }, R::None, false, S::Paused, R::QuotaExceeded },
        { { row(S::Error), row(S::Offline) }, R::None, false, S::Offline, R::None },
        { { row(S::Error), row(S::Paused, R::ReadOnly) }, R::None, false, S::Error, R::None },
        { { row(S::Error, R::PlanLimit), row(S::Syncing) }, R::None, false, S::Syncing, R::None },
        { { row(S::Starting), row(S::UpToDate), row(S::Removed) }, R::None, false, S::Starting, R::None },
        { { row(S::Removed), row(S::Removed) }, R::None, false, S::Removed, R::AccessRemoved },
        { { row(S::Removed), row(S::NotSynced) }, R::None, false, S::Removed, R::AccessRemoved },
        { { row(S::UpToDate) }, R::DeviceRevoked, false, S::SignedOut, R::DeviceRevoked },
        { {}, R::DeviceWiped, true, S::SignedOut, R::DeviceWiped },
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto const& item = cases[i];
        auto [state, reason] = aggregate_state(item.rows, item.override_reason, item.paused);
        // Comparing the texts makes a failure print a word such as "up_to_date" instead of an
        // enum's raw value. The index is streamed because the cases have no names; it counts from
        // 0.
        EXPECT_EQ(sync_state_text(state), sync_state_text(item.state)) << "case " << i;
        EXPECT_EQ(sync_reason_text(reason), sync_reason_text(item.reason)) << "case " << i;
    }
}

// Samples names of several words, where the underscores matter, and the empty text of None, which
// the row writer has to turn into null.
TEST(StatusTexts, EveryStateAndReasonHasItsText)
{
    EXPECT_EQ(sync_state_text(SyncState::NotSynced), "not_synced");
    EXPECT_EQ(sync_state_text(SyncState::UpToDate), "up_to_date");
    EXPECT_EQ(sync_state_text(SyncState::SignedOut), "signed_out");
    EXPECT_EQ(sync_reason_text(SyncReason::User), "user");
    EXPECT_EQ(sync_reason_text(SyncReason::MemberQuotaExceeded), "member_quota_exceeded");
    EXPECT_EQ(sync_reason_text(SyncReason::OrganizationSuspended), "organization_suspended");
    EXPECT_EQ(sync_reason_text(SyncReason::ReadOnly), "read_only");
    EXPECT_EQ(sync_reason_text(SyncReason::None), "");
}

TEST(JsonText, WritesWhatTheGeneralWriterWrites)
{
    using namespace std::string_literals;
    // The `s` suffix keeps the zero byte: built from a plain literal, that string would end after
    // "nul ". The last three texts are not valid UTF-8: a byte that can't occur, a three-byte
    // sequence cut after two, and an encoded surrogate. For these the test asks that both writers
    // treat the bad bytes alike.
    std::string const texts[] = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "controls \b\f\n\r\t \x01\x1f\x7f"s,
        "nul \0 inside"s,
        "Acme \u2013 Design \U0001F600",
        "bad \xff byte",
        "cut \xe2\x82",
        "\xed\xa0\x80 surrogate",
    };
    for (auto const& text : texts) {
        // Each text serves as key and as value, so escaping is checked in both positions.
        JsonText json;
        json.begin_object();
        json.key(text);
        json.string(text);
        json.end_object();
        OrderedJson reference = OrderedJson::object();
        reference[text] = text;
        EXPECT_EQ(json.text(), write_json(reference)) << text;
    }
    JsonText json;
    json.begin_array();
    // Written as a subtraction because 9223372036854775808 does not fit int64_t before the minus
    // sign is applied.
    json.number(int64_t(-9223372036854775807 - 1));
    // The largest uint64_t; passed through int64_t it would come out as -1.
    json.number(uint64_t(18446744073709551615u));
    json.boolean(false);
    json.null();
    json.begin_object();
    json.end_object();
    json.begin_array();
    json.end_array();
    // Text that is already JSON goes in unescaped but still counts as an element, so it needs its
    // comma.
    json.raw("{\"a\":1}");
    json.end_array();
    EXPECT_EQ(json.text(), R"([-9223372036854775808,18446744073709551615,false,null,{},[],{"a":1}])");
}

// The counters run from 1 to 5 and the stats differ between periods, so two swapped keys change
// the text. Quotes, a line break and a non-ASCII dash force escaping inside a whole row.
NamespaceStatus full_row()
{
    NamespaceStatus status;
    status.namespace_id = "0190a1b2-c3d4-7e5f-8a9b-111111111111";
    status.organization_id = "org";
    status.organization_name = "Acme \"Corp\"";
    status.kind = "team";
    status.drive_name = "Design";
    status.folder = "/home/a/Tarvik Drive/Acme \u2013 Design";
    status.state = SyncState::Paused;
    status.reason = SyncReason::QuotaExceeded;
    status.message = "drive is full";
    status.uploads = 1;
    status.downloads = 2;
    status.pending = 3;
    status.blocked = 4;
    status.conflicts = 5;
    status.errors = { { "a/b.txt", "too big", "2024-01-02T03:04:05.006Z" }, { "c", "x\ny", "t" } };
    status.last_synced_at = "2024-01-02T03:04:05.006Z";
    // The largest 32-bit unsigned value, which would turn negative in a signed 32-bit number.
    status.excluded = 4294967295u;
    status.removing = true;
    status.cleared = false;
    status.stats.today = { 1, 2, 3, 4, 5 };
    status.stats.week = { 10, 20, 30, 40, 50 };
    status.stats.total = { -1, 9223372036854775807, 0, 0, 1 };
    status.stats.last_full_sync = 1700000000000;
    return status;
}

// OrderedJson keeps keys in the order they are first assigned, so the order of these statements is
// the expected key order. Moving one changes what the tests demand.
OrderedJson reference_row(NamespaceStatus const& status)
{
    auto optional = [](std::optional<std::string> const& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); };
    OrderedJson json = OrderedJson::object();
    json["namespaceId"] = status.namespace_id;
    json["organizationId"] = status.organization_id;
    json["organizationName"] = status.organization_name;
    json["kind"] = status.kind;
    json["driveName"] = optional(status.drive_name);
    json["folder"] = status.folder;
    json["state"] = sync_state_text(status.state);
    json["reason"] = status.reason == SyncReason::None ? OrderedJson(nullptr) : OrderedJson(sync_reason_text(status.reason));
    json["message"] = optional(status.message);
    json["uploads"] = status.uploads;
    json["downloads"] = status.downloads;
    json["pending"] = status.pending;
    json["blocked"] = status.blocked;
    json["conflicts"] = status.conflicts;
    // Created before the loop so that a row without errors still gives an empty array.
    json["errors"] = OrderedJson::array();
    for (auto const& item : status.errors)
        json["errors"].push_back(OrderedJson { { "path", item.path }, { "message", item.message }, { "at", item.at } });
    json["lastSyncedAt"] = optional(status.last_synced_at);
    json["excluded"] = status.excluded;
    json["removing"] = status.removing;
    json["cleared"] = status.cleared;
    json["stats"] = stats_summary_to_json(status.stats);
    return json;
}

TEST(NamespaceStatusJson, HasTheTwentyKeysInOrder)
{
    auto full = full_row();
    auto text = namespace_status_json(full);
    EXPECT_EQ(text, write_json(reference_row(full)));
    auto parsed = OrderedJson::parse(text);
    // These checks do not depend on `reference_row`: a key missing from both sides would pass the
    // comparison above but fail the count. `back()` is the value of the last key, the stats
    // object, whose first key is read here.
    EXPECT_EQ(parsed.size(), 20u);
    EXPECT_EQ(parsed.begin().key(), "namespaceId");
    EXPECT_EQ(parsed.back().begin().key(), "today");

    NamespaceStatus idle = row(SyncState::NotSynced);
    EXPECT_EQ(namespace_status_json(idle), write_json(reference_row(idle)));
    EXPECT_NE(namespace_status_json(idle).find(R"("driveName":null,"folder":"","state":"not_synced","reason":null,"message":null)"),
        std::string::npos);
    EXPECT_EQ(status_item_json(full.errors[0]), R"({"path":"a/b.txt","message":"too big","at":"2024-01-02T03:04:05.006Z"})");
}

TEST(SyncStatusJson, HasTheNineKeysInOrder)
{
    SyncStatus status;
    status.state = SyncState::Syncing;
    status.paused = false;
    // The second row is idle, so the snapshot holds a row with its optional texts set and one
    // without.
    status.namespaces = { full_row(), row(SyncState::NotSynced) };
    status.namespaces[1].namespace_id = "n2";
    status.setup_needed = true;
    status.new_drives = { { "n2", "Acme", std::nullopt, false }, { "n3", "", "Design", true } };
    status.speeds = { { full_row().namespace_id, Speeds { 1, 2, 3, 4 } }, { "n2", Speeds {} } };
    status.streaming = true;
    // A present false must be written as false; null is kept for no pending migration, as the
    // empty snapshot below shows.
    status.migrating = false;

    OrderedJson reference = OrderedJson::object();
    reference["state"] = "syncing";
    reference["reason"] = nullptr;
    reference["paused"] = false;
    reference["namespaces"] = OrderedJson::array({ reference_row(status.namespaces[0]), reference_row(status.namespaces[1]) });
    reference["setupNeeded"] = true;
    reference["newDrives"] = OrderedJson::array();
    for (auto const& drive : status.new_drives) {
        reference["newDrives"].push_back(OrderedJson { { "namespaceId", drive.namespace_id },
            { "organizationName", drive.organization_name },
            { "driveName", drive.drive_name ? OrderedJson(*drive.drive_name) : OrderedJson(nullptr) }, { "syncing", drive.syncing } });
    }
    reference["speeds"] = OrderedJson::object();
    for (auto const& [key, speeds] : status.speeds)
        reference["speeds"][key] = speeds_json(speeds);
    reference["streaming"] = true;
    reference["migrating"] = false;
    EXPECT_EQ(sync_status_json(status), write_json(reference));

    // Rows joined by hand, without brackets: the overload adds those itself and must give the same
    // text as the one that writes the rows.
    auto rows = namespace_status_json(status.namespaces[0]) + "," + namespace_status_json(status.namespaces[1]);
    EXPECT_EQ(sync_status_json(status, rows), write_json(reference));

    SyncStatus empty;
    EXPECT_EQ(sync_status_json(empty),
        R"({"state":"starting","reason":null,"paused":false,"namespaces":[],"setupNeeded":false,"newDrives":[],"speeds":{},"streaming":false,"migrating":null})");
}

}
}
