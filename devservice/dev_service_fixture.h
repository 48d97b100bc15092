#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive::dev {

// A session minted by the development sign-in: what a signed-in client holds.
struct DevSession {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0; // seconds
    Uuid user_id;
    Uuid device_id;
};

struct TeamDrive {
    Uuid organization_id;
    Uuid namespace_id;
};

// An injected fault: requests with `method` (empty: any) whose path starts with `path` are
// answered with `status` and a problem body carrying `code` (status 0: answered normally), after
// `latency_ms`; with `cut_after_bytes` only that many body bytes are sent before the connection
// drops; with `stall_after_bytes` that many body bytes are sent, then nothing for `stall_ms`,
// then the rest. The first `skip` matching requests pass untouched; the rule then applies
// `times` times (negative: for good).
struct Fault {
    std::string method;
    std::string path;
    int status = 0;
    std::string code;
    std::string detail;
    int64_t latency_ms = 0;
    std::optional<size_t> cut_after_bytes;
    int64_t skip = 0;
    int64_t times = -1;
    // Last, so that callers initialising the fields by position keep their meaning.
    std::optional<size_t> stall_after_bytes;
    int64_t stall_ms = 0;
    // A JSON object sent whole as the problem body (with `status`), e.g. a refusal with a
    // "retryAfter" or a challenge; replaces `code` and `detail`.
    std::optional<std::string> problem;
};

// Runs the real `devservice` program for a test: on 127.0.0.1 with a port the system picks and
// a fresh data folder under the temporary folder. Destruction stops the program, waits for it
// and removes the folder; should the test process die first, the program ends on its own when
// its standard input (a pipe held by this object) closes. Helpers call the development control
// endpoints and fail with CoreError::Remote carrying the status and body of a refusal.
class DevServiceFixture {
public:
#ifdef DRIVE_DEVSERVICE_BINARY
    static Result<std::unique_ptr<DevServiceFixture>> start(std::string const& binary = DRIVE_DEVSERVICE_BINARY);
#else
    static Result<std::unique_ptr<DevServiceFixture>> start(std::string const& binary);
#endif
    ~DevServiceFixture();
    DevServiceFixture(DevServiceFixture const&) = delete;
    DevServiceFixture& operator=(DevServiceFixture const&) = delete;

    // "http://127.0.0.1:PORT": the API base and the block gateway.
    std::string const& base_url() const { return m_base_url; }
    std::string const& host() const { return m_host; }
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    std::filesystem::path const& data_folder() const { return m_data_folder; }

    // Signs `user` in on a new device (creating the user with a personal drive the first time).
    // `expires_in` sets the access token's lifetime in seconds (default 3600); `device_name` the
    // name the device list shows (default "Test device of <user>").
    Result<DevSession> sign_in(std::string const& user, std::optional<int64_t> expires_in = std::nullopt,
        std::optional<std::string> const& device_name = std::nullopt);
    Result<Uuid> personal_namespace(std::string const& user);
    // Creates a team drive in `organization` (made on first use) with the given (user, role)
    // members; roles are "owner", "manager", "editor", "commenter" and "viewer".
    Result<TeamDrive> create_team_drive(std::string const& organization, std::string const& name,
        std::vector<std::pair<std::string, std::string>> const& members);
    // Sets a member's role in a drive; no role removes the member.
    Result<void> set_role(Uuid const& ns, std::string const& user, std::optional<std::string> const& role);
    // The drive's quota in bytes; none lifts it. Commits beyond it are answered 507 "quota_exceeded".
    Result<void> set_quota(Uuid const& ns, std::optional<int64_t> bytes);
    // Ends one device's session with "device_wipe" or "device_revoked" (none: lets it go on).
    Result<void> end_device(Uuid const& device, std::optional<std::string> const& code);
    // Ends every session of a user, with "account_suspended" normally (none: lets them go on).
    Result<void> end_user(std::string const& user, std::optional<std::string> const& code);
    // Makes the device's access tokens stale at once, so the next API call is answered 401.
    Result<void> expire_access_tokens(Uuid const& device);
    // Every cursor of the drive up to now becomes invalid: the feed answers them with 410.
    Result<void> expire_cursors(Uuid const& ns);
    // Purges the drive's trash ("purge" changes in the feed).
    Result<void> purge_trash(Uuid const& ns);
    // {"id","userId","name","endCode","wipeStatus"} of a device.
    Result<Json> device_state(Uuid const& device);
    // Long polls on the drive that are parked right now.
    Result<int64_t> waiting_polls(Uuid const& ns);
    Result<int64_t> add_fault(Fault const& fault);
    Result<void> clear_faults();
    // The release record the update check answers with (instead of 204), or none.
    Result<void> set_update(std::optional<std::string> const& release_json);
    // The query texts of the update checks received so far, oldest first, as the client encoded them.
    Result<std::vector<std::string>> update_requests();
    // Serves `bytes` at GET /v1/desktop/packages/{name} (open, subject to faults and redirects).
    Result<void> put_package(std::string const& name, std::string const& bytes);
    // The URL at which put_package serves `name`.
    std::string package_url(std::string const& name) const { return m_base_url + "/v1/desktop/packages/" + name; }
    // Requests for exactly `path` are answered with `status` and Location `location`, `times`
    // times (negative: for good).
    Result<int64_t> add_redirect(std::string const& path, std::string const& location, int status = 302, int64_t times = -1);
    Result<void> clear_redirects();

private:
    DevServiceFixture() = default;
    Result<Json> control(std::string const& method, std::string const& path, std::optional<std::string> const& body);

    pid_t m_pid = -1;
    int m_stdin = -1; // write end of the program's standard input; closing it ends the program
    std::filesystem::path m_data_folder;
    std::string m_base_url;
    std::string m_host;
    int m_port = 0;
};

}
