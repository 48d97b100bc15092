/*
 * Turns session records into JSON text and back, and keeps the wipe marker on disk. Reading runs
 * in one direction: the text is parsed to one JSON value, record_values lines up the values in key
 * order, and the typed helpers check each one before it enters the struct. The first failure ends
 * the read through TRY, so no half-filled record reaches a caller. The marker functions at the end
 * add file access around the same text readers and writers, and nothing is cached between calls.
 */
#include "desktop/session/session_records.h"

#include <initializer_list>
#include <limits>
#include <vector>

#include "core/fs/file_io.h"
#include "desktop/platform/data_folder.h"

namespace drive {

namespace {

constexpr char const* wipe_file_name = "wipe.json";
constexpr char const* wipe_temporary_name = "wipe.json.tmp";

// The problem text must be built from key names and fixed words only, since callers may show or
// log it.
CoreError record_error(std::string_view record, std::string const& problem)
{
    return CoreError::serialization(std::string(record) + ": " + problem);
}

// Meant for key names from this code, as it escapes nothing.
std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// The values of a record in key order, from an object (exact keys, others skipped) or from an
// array holding exactly the values.
Result<std::vector<Json const*>> record_values(Json const& value, std::initializer_list<std::string_view> keys,
    std::string_view record)
{
    // The pointers refer into the value passed in, so the caller has to keep that value alive
    // while it uses them. On success there are exactly as many as keys, which is why the readers
    // index them without a check.
    std::vector<Json const*> values;
    values.reserve(keys.size());
    if (value.is_object()) {
        for (auto key : keys) {
            auto found = value.find(std::string(key));
            if (found == value.end())
                return fail(record_error(record, "missing key " + quoted(key)));
            values.push_back(&*found);
        }
        return values;
    }
    if (value.is_array()) {
        // An array has no names to skip by, so a longer one is refused as well as a shorter one:
        // four keys accept neither three nor five values.
        if (value.size() != keys.size())
            return fail(record_error(record, "an array of " + std::to_string(keys.size()) + " values expected"));
        for (auto const& element : value)
            values.push_back(&element);
        return values;
    }
    return fail(record_error(record, "an object or an array expected"));
}

Result<std::string> text_value(Json const& value, std::string_view record, std::string_view key)
{
    if (!value.is_string())
        return fail(record_error(record, quoted(key) + " is not a text"));
    return value.get_ref<std::string const&>();
}

Result<uint64_t> non_negative_integer(Json const& value, std::string_view record, std::string_view key)
{
    // The unsigned test comes first so that the upper half of the range, up to
    // 18446744073709551615, is never read through int64_t. The signed branch below serves values
    // held as signed: 5 passes, -5 falls through to the error, and so does a fraction such as
    // 3600.5.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0)
        return uint64_t(value.get<int64_t>());
    return fail(record_error(record, quoted(key) + " is not a non-negative integer"));
}

Result<int64_t> signed_integer(Json const& value, std::string_view record, std::string_view key)
{
    // The limit is checked before the cast: 9223372036854775807 passes, one more would turn
    // negative.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return int64_t(value.get<uint64_t>());
    // An unsigned number counts as an integer too, so it is excluded here; otherwise a value just
    // refused for its size would be taken after all.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<int64_t>();
    return fail(record_error(record, quoted(key) + " is not a 64-bit integer"));
}

// The parser's own message can quote the text it stopped at, which may be a token: it is
// replaced by a fixed one.
Result<Json> parse_record_text(std::string_view text, std::string_view record)
{
    auto parsed = parse_json(text);
    if (!parsed)
        return fail(record_error(record, "not one valid JSON value"));
    return std::move(*parsed);
}

}

std::string_view session_storage_text(SessionStorage storage)
{
    switch (storage) {
    case SessionStorage::Keychain:
        return "keychain";
    case SessionStorage::File:
        return "file";
    case SessionStorage::Locked:
        return "locked";
    }
    // Reached only by a number outside the enum, as the switch names each value.
    return "file";
}

std::string_view wipe_stage_text(WipeStage stage)
{
    switch (stage) {
    case WipeStage::Started:
        return "started";
    case WipeStage::Acknowledged:
        return "acknowledged";
    case WipeStage::Deleted:
        return "deleted";
    }
    return "started";
}

std::optional<WipeStage> parse_wipe_stage(std::string_view text)
{
    // Compares with the texts wipe_stage_text writes, so reading and writing share one list of
    // spellings. The match is exact: "Started" gives nothing. A new stage has to be added to this
    // list too, or its markers become unreadable.
    for (auto stage : { WipeStage::Started, WipeStage::Acknowledged, WipeStage::Deleted }) {
        if (text == wipe_stage_text(stage))
            return stage;
    }
    return std::nullopt;
}

Result<WebUser> read_web_user(Json const& value)
{
    constexpr std::string_view record = "web user";
    auto values = TRY(record_values(value, { "id" }, record));
    return WebUser { TRY(text_value(*values[0], record, "id")) };
}

Result<WebSession> read_web_session(Json const& value)
{
    constexpr std::string_view record = "web session";
    // The indexes used below follow the order of this list, so a key moved here must move there as
    // well.
    auto values = TRY(record_values(value, { "accessToken", "refreshToken", "expiresIn", "deviceId", "user" }, record));
    WebSession session;
    session.access_token = TRY(text_value(*values[0], record, "accessToken"));
    session.refresh_token = TRY(text_value(*values[1], record, "refreshToken"));
    session.expires_in = TRY(non_negative_integer(*values[2], record, "expiresIn"));
    session.device_id = TRY(text_value(*values[3], record, "deviceId"));
    // The user is a record of its own and may be an object or an array whatever the outer form is.
    session.user = TRY(read_web_user(*values[4]));
    return session;
}

Result<WebSession> read_web_session(std::string_view text)
{
    return read_web_session(TRY(parse_record_text(text, "web session")));
}

Result<Stored> read_stored(std::string_view text)
{
    constexpr std::string_view record = "stored session";
    // Held in a local because the values below point into it.
    auto json = TRY(parse_record_text(text, record));
    auto values = TRY(record_values(json, { "server", "refreshToken", "userId", "deviceId" }, record));
    Stored stored;
    stored.server = TRY(text_value(*values[0], record, "server"));
    stored.refresh_token = TRY(text_value(*values[1], record, "refreshToken"));
    stored.user_id = TRY(text_value(*values[2], record, "userId"));
    stored.device_id = TRY(text_value(*values[3], record, "deviceId"));
    return stored;
}

Result<WipeMarker> read_wipe_marker_text(std::string_view text)
{
    constexpr std::string_view record = "wipe marker";
    auto json = TRY(parse_record_text(text, record));
    auto values = TRY(record_values(json, { "server", "refreshToken", "startedAt", "stage" }, record));
    WipeMarker marker;
    marker.server = TRY(text_value(*values[0], record, "server"));
    marker.refresh_token = TRY(text_value(*values[1], record, "refreshToken"));
    marker.started_at = TRY(signed_integer(*values[2], record, "startedAt"));
    auto stage = parse_wipe_stage(TRY(text_value(*values[3], record, "stage")));
    if (!stage)
        return fail(record_error(record, "\"stage\" is not a wipe stage"));
    marker.stage = *stage;
    return marker;
}

std::string write_stored(Stored const& stored)
{
    // The ordered object keeps the keys as they are inserted, so the order of these assignments is
    // the order in the text.
    OrderedJson json = OrderedJson::object();
    json["server"] = stored.server;
    json["refreshToken"] = stored.refresh_token;
    json["userId"] = stored.user_id;
    json["deviceId"] = stored.device_id;
    return write_json(json);
}

std::string write_wipe_marker_text(WipeMarker const& marker)
{
    OrderedJson json = OrderedJson::object();
    json["server"] = marker.server;
    json["refreshToken"] = marker.refresh_token;
    json["startedAt"] = marker.started_at;
    json["stage"] = std::string(wipe_stage_text(marker.stage));
    return write_json(json);
}

std::optional<WipeMarker> read_wipe_marker(std::filesystem::path const& data_folder)
{
    auto text = read_whole_file(data_folder / wipe_file_name);
    if (!text)
        return std::nullopt;
    // The reason for a refusal is dropped: callers learn only that there is no marker to act on.
    auto marker = read_wipe_marker_text(*text);
    if (!marker)
        return std::nullopt;
    return std::move(*marker);
}

Result<void> write_wipe_marker(WipeMarker const& marker, std::filesystem::path const& data_folder)
{
    // The folder comes first, because the temporary file is created inside it. Both names lie in
    // the same folder, so the rename stays within it.
    TRY(ensure_private_folder(data_folder));
    return write_file_replacing(data_folder / wipe_temporary_name, data_folder / wipe_file_name,
        write_wipe_marker_text(marker));
}

Result<void> remove_wipe_marker(std::filesystem::path const& data_folder)
{
    // A temporary left by a failed write holds the refresh token too.
    (void)remove_if_present(data_folder / wipe_temporary_name);
    // Only this result counts for the caller; a temporary that could not be deleted is not
    // reported.
    return remove_if_present(data_folder / wipe_file_name);
}

Result<void> advance_wipe_stage(WipeMarker& marker, std::filesystem::path const& data_folder, WipeStage stage)
{
    // Relies on the enum numbers rising with progress: Acknowledged (1) does not replace Deleted
    // (2). The caller's marker is raised before the write, so after a failed write it is ahead of
    // the file, and calling again with the same stage writes it once more.
    if (stage > marker.stage)
        marker.stage = stage;
    return write_wipe_marker(marker, data_folder);
}

}
