#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace drive {

// Where the session secret lives now. The numbers and texts are fixed: the shell reports the
// text to the web client as "sessionStorage".
enum class SessionStorage : uint8_t {
    Keychain = 0, // the Secret Service entry
    File = 1,     // the fallback file "session.json"
    Locked = 2,   // the Secret Service refused access and no fallback file holds a session
};

// "keychain", "file", "locked".
std::string_view session_storage_text(SessionStorage storage);

// The long-lived session that survives a restart; its compact JSON text is the whole secret.
// Holds a refresh token: never log or format it.
struct Stored {
    std::string server; // the API base the session belongs to, no trailing "/"
    std::string refresh_token;
    std::string user_id;
    std::string device_id;

    friend bool operator==(Stored const&, Stored const&) = default;
};

// The "user" of a web sign-in.
struct WebUser {
    std::string id;
};

// The session the web client hands over after signing in. Holds secrets.
struct WebSession {
    std::string access_token;
    std::string refresh_token;
    uint64_t expires_in = 0; // seconds
    std::string device_id;
    WebUser user;
};

// How far a remote wipe came; it never moves back.
enum class WipeStage : uint8_t {
    Started = 0,      // ordered, nothing done yet
    Acknowledged = 1, // the service was told
    Deleted = 2,      // local data removed
};

// "started", "acknowledged", "deleted".
std::string_view wipe_stage_text(WipeStage stage);
std::optional<WipeStage> parse_wipe_stage(std::string_view text);

// The content of "wipe.json": a pending remote wipe. Holds the ended session's refresh token,
// which the acknowledgements carry.
struct WipeMarker {
    std::string server;
    std::string refresh_token;
    int64_t started_at = 0; // ms since the Unix epoch
    WipeStage stage = WipeStage::Started;

    friend bool operator==(WipeMarker const&, WipeMarker const&) = default;
};

// The record readers share one set of rules. A record is an object holding every key (matched
// exactly; other keys are skipped whatever their value) or an array of the values in key order
// and nothing more. A missing key, a key given twice or a value of the wrong JSON type is
// Serialization; "expiresIn" must be a non-negative integer, "startedAt" a signed 64-bit
// integer, "stage" one of the stage texts. Messages name keys, never values, so no secret ends
// up in an error text.
Result<WebUser> read_web_user(Json const& value);
Result<WebSession> read_web_session(Json const& value);
// Texts: exactly one JSON value; only spaces, tabs, carriage returns and line feeds may follow.
Result<WebSession> read_web_session(std::string_view text);
Result<Stored> read_stored(std::string_view text);
Result<WipeMarker> read_wipe_marker_text(std::string_view text);

// Compact JSON, keys in the order server, refreshToken, userId, deviceId.
std::string write_stored(Stored const& stored);
// Compact JSON, keys in the order server, refreshToken, startedAt, stage.
std::string write_wipe_marker_text(WipeMarker const& marker);

// "wipe.json" in the data folder, or nothing when it is missing, unreadable or not a valid
// marker.
std::optional<WipeMarker> read_wipe_marker(std::filesystem::path const& data_folder);

// Creates the data folder (0700) and its parents, writes "wipe.json.tmp" (0600, never through a
// link), flushes it, renames it over "wipe.json" and flushes the folder. On failure "wipe.json"
// is unchanged. Io.
Result<void> write_wipe_marker(WipeMarker const& marker, std::filesystem::path const& data_folder);

// Deletes "wipe.json" (and a "wipe.json.tmp" left by a failed write); a missing file is no
// error.
Result<void> remove_wipe_marker(std::filesystem::path const& data_folder);

// Raises `marker`'s stage to `stage` when that is higher (never lowers it), then always writes
// the marker.
Result<void> advance_wipe_stage(WipeMarker& marker, std::filesystem::path const& data_folder, WipeStage stage);

}
