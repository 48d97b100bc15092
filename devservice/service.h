#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/util/sqlite.h"
#include "core/util/uuid.h"
#include "devservice/access_cache.h"
#include "devservice/attempt_guard.h"
#include "devservice/block_store.h"
#include "devservice/code_book.h"
#include "devservice/grants.h"
#include "devservice/notification_center.h"
#include "devservice/outbox.h"
#include "devservice/unrecorded_blocks.h"
#include "devservice/wire.h"

namespace drive::dev {

// Who sent an API call: the account and the device its access token was issued to.
struct Caller {
    Uuid user_id;
    Uuid device_id;
};

struct RevisionCommit;
struct ConflictRow;

// The development service's state and rules: accounts, devices and sessions, namespaces and
// their members, each namespace's tree with its change feed, revisions and blocks. State lives
// in "service.sqlite" and the block store's packs under the data folder; the short-lived content
// grants live in memory (grants.h), and so do the rows of blocks stored since the last revision
// commit (unrecorded_blocks.h) and the access tokens already accepted (access_cache.h). Every
// call that reads or writes the database takes the one lock, for as little as it can (requests
// are read and answers written outside it), runs in one SQLite transaction when it writes, and
// returns the answer to send; the HTTP layer (routes.h) only moves bytes. Long polls wait on a condition variable that every committed
// change signals.
class DevService {
public:
    static Result<std::unique_ptr<DevService>> open(std::filesystem::path const& data_folder);
    // Writes the rows of blocks stored since the last commit of a revision.
    ~DevService();
    DevService(DevService const&) = delete;
    DevService& operator=(DevService const&) = delete;

    // The base URL clients reach this service on; handed out as the block gateway URL.
    void set_public_url(std::string url);
    // Ends every long poll now and makes later ones answer at once.
    void shut_down();

    // Sessions and accounts.
    Reply dev_sign_in(std::string_view body);
    Reply refresh(std::string_view body);
    Reply acknowledge_wipe(std::string_view body);
    Outcome<Caller> authenticate(std::string_view authorization);
    Reply get_me(Caller const& caller);
    Reply list_devices(Caller const& caller);
    Reply list_namespaces(Caller const& caller);
    // The caller's organizations, each with its gate flags (service_organizations.cpp): a JSON
    // array, as the native client reads it. Flags set with dev_set_flags replace the defaults.
    Reply list_organizations(Caller const& caller);
    // The caller's storage use in an organization it belongs to; 404 for any other, 403
    // "mfa_enrollment_required" while the organization holds the member until second-factor set-up.
    Reply my_usage(Caller const& caller, std::string_view organization);
    // Ends the support impersonation the caller's user record shows; 204 also when there was none.
    Reply end_impersonation(Caller const& caller);

    // Sign-in with a password and second factors (service_auth.cpp). Accounts are made with
    // dev_create_user; a wrong password, a wrong code and a replayed code count against the
    // account's attempt guard, and a locked account is answered 429 "account_locked" with its
    // wait. Failures of the calls a signed-in client makes are never 401, which its middleware
    // would take for an expired token.
    Reply auth_features();
    Reply login(std::string_view body);
    Reply verify_second_factor(std::string_view body);
    Reply mail_challenge_code(std::string_view body);
    Reply logout(Caller const& caller);
    Reply reauthenticate(Caller const& caller, std::string_view body);
    Reply mail_user_code(Caller const& caller);

    // Tree.
    Reply get_node(Caller const& caller, std::string_view ns, std::string_view node);
    Reply update_node(Caller const& caller, std::string_view ns, std::string_view node, std::string_view body);
    Reply trash_node(Caller const& caller, std::string_view ns, std::string_view node,
        std::optional<std::string> const& if_version);
    Reply restore_node(Caller const& caller, std::string_view ns, std::string_view node);
    Reply create_folder(Caller const& caller, std::string_view ns, std::string_view body);
    Reply list_children(Caller const& caller, std::string_view ns, std::string_view node,
        std::optional<std::string> const& limit, std::optional<std::string> const& page_token);
    Reply list_snapshot(Caller const& caller, std::string_view ns, std::optional<std::string> const& limit,
        std::optional<std::string> const& page_token);
    // A folder's sub-folders with the bytes of all content below each, for choosing what syncs.
    Reply list_folders(Caller const& caller, std::string_view ns, std::string_view node,
        std::optional<std::string> const& limit, std::optional<std::string> const& page_token);

    // Change feed.
    Reply list_changes(Caller const& caller, std::string_view ns, std::optional<std::string> const& cursor,
        std::optional<std::string> const& limit);
    Reply wait_changes(Caller const& caller, std::string_view ns, std::optional<std::string> const& cursor,
        std::optional<std::string> const& timeout_seconds);
    Reply list_conflicts(Caller const& caller, std::string_view ns);
    // Settles a conflicted copy: "keep_both" forgets the conflict, "keep_theirs" trashes the copy,
    // "keep_mine" makes the copy's content the original's new revision and trashes the copy.
    Reply resolve_conflict(Caller const& caller, std::string_view ns, std::string_view conflict, std::string_view body);

    // Content.
    Reply get_manifest(Caller const& caller, std::string_view ns, std::string_view revision,
        std::optional<std::string> const& node);
    Reply find_missing_blocks(Caller const& caller, std::string_view ns, std::string_view body);
    Reply commit_revision(Caller const& caller, std::string_view ns, std::string_view body);
    Reply get_block(std::string_view authorization, std::string_view ns, std::string_view hash);
    Reply put_block(std::string_view authorization, std::string_view ns, std::string_view hash, std::string_view body);

    // Update check: 204 unless a release was set with dev_set_update. Every check's query text
    // is recorded for dev_update_requests.
    Reply update_check(std::string_view query);
    // A package stored with dev_put_package, as application/octet-stream; 404 when there is none.
    Reply get_package(std::string_view name);

    // Development control.
    Reply dev_user(std::string_view name);
    // {"email", "password", "name"?, "displayName"?, "mfa"?: ["email", "totp"], "emailVerified"?,
    // "locale"?} -> 201 {"id", "name", "email", "personalNamespaceId", "totpSecret"}.
    Reply dev_create_user(std::string_view body);
    // {"code"}: the authenticator code of the user's TOTP secret right now.
    Reply dev_totp_code(std::string_view name);
    // {"items": [...]}: the mail sent so far (outbox.h), only that to `to` when given.
    Reply dev_outbox(std::optional<std::string> const& to);
    Reply dev_team_drive(std::string_view body);
    Reply dev_set_member(std::string_view ns, std::string_view body);
    Reply dev_set_quota(std::string_view ns, std::string_view body);
    Reply dev_expire_cursors(std::string_view ns);
    Reply dev_purge_trash(std::string_view ns);
    Reply dev_end_device(std::string_view device, std::string_view body);
    Reply dev_end_user(std::string_view name, std::string_view body);
    Reply dev_expire_tokens(std::string_view device);
    Reply dev_device(std::string_view device);
    Reply dev_set_update(std::optional<std::string_view> body);
    // {"requests": [{"query"}]}: the update checks received so far, oldest first.
    Reply dev_update_requests();
    Reply dev_put_package(std::string_view name, std::string_view body);
    // {"user"?, "me"?, "organizationId"?, "organization"?, "usage"?}: overrides of the user record
    // ("me", needs "user"), of an organization's gate flags as every member sees them
    // ("organization", needs "organizationId") and of one member's usage there ("usage", needs
    // both). Each given member replaces the stored one; a null member drops the override. Only
    // known members of the right type are taken, so a test cannot hand clients a shape the real
    // service never sends. Kept in memory: a restart forgets them.
    Reply dev_set_flags(std::string_view body);
    // Waits `duration`, or less once the service shuts down; false when it shut down.
    bool wait_unless_stopping(std::chrono::milliseconds duration);
    // {"waiting": n}: long polls on the drive parked right now, so tests can change the drive
    // once a poll is known to be waiting.
    Reply dev_waiters(std::string_view ns);
    // A conflicted copy of the live file `originalId` beside it, with the same content, as if
    // the device `deviceId` (optional) had made it.
    Reply dev_create_conflict(std::string_view ns, std::string_view body);

    // Notifications (service_notifications.cpp; the state is the NotificationCenter's).
    Reply list_notifications(Caller const& caller, std::optional<std::string> const& organization,
        std::optional<std::string> const& filter, std::optional<std::string> const& limit);
    Reply unread_notifications(Caller const& caller);
    Reply mark_notification_read(Caller const& caller, std::string_view id, std::string_view body);
    Reply read_all_notifications(Caller const& caller, std::string_view body);
    Reply notification_preferences(Caller const& caller);
    // The event stream; only for a request that accepts "text/event-stream".
    Reply notification_stream(Caller const& caller, std::string_view accept, std::optional<std::string> const& last_event_id);
    // {"user", "type", "event"?, "id"?, "organizationId"?, "namespaceId"?, "data"?} -> 201 the
    // stored notification, also sent on the user's streams.
    Reply dev_publish_notification(std::string_view body);
    // {"user", "event", "data"?}: one raw stream event; or {"user", "refuse": status,
    // "retryAfter"?}: the user's next stream request is refused so.
    Reply dev_stream_event(std::string_view body);
    // {"user", "type", "push"}
    Reply dev_set_notification_push(std::string_view body);
    // {"open": n}: event streams open right now.
    Reply dev_streams();

    // ZIP downloads (service_archives.cpp). {"nodeIds", "name"?} -> {"url", "token",
    // "infectedSkipped"}; the form post of `token` to `url` answers the ZIP, once.
    Reply create_archive(Caller const& caller, std::string_view ns, std::string_view body);
    Reply download_archive(std::optional<std::string> const& token);

private:
    DevService(sql::Database database, std::unique_ptr<BlockStore> blocks)
        : m_db(std::move(database))
        , m_blocks(std::move(blocks))
    {
    }

    // All of the below run with m_lock held.
    // The token (by digest) as the database holds it, refused as an API call would be.
    Outcome<AccessCache::Entry> access_of_locked(std::string const& digest);
    Outcome<std::string> role_in(Caller const& caller, Uuid const& ns);
    Outcome<Uuid> writable_namespace(Caller const& caller, std::string_view ns);
    Outcome<Uuid> readable_namespace(Caller const& caller, std::string_view ns);
    Result<std::optional<NodeRow>> load_node(Uuid const& id);
    Outcome<NodeRow> node_in(Uuid const& ns, std::string_view id_text);
    Outcome<int64_t> bytes_below(Uuid const& folder);
    Outcome<bool> has_folders(Uuid const& folder);
    Result<void> save_node(NodeRow const& node);
    Result<std::optional<NodeRow>> live_child_named(Uuid const& parent, std::string_view name);
    Result<std::vector<NodeRow>> subtree(Uuid const& root); // root first, parents before children
    Result<int64_t> record_change(Uuid const& ns, std::string_view op, NodeRow const& node,
        std::optional<Uuid> const& device);
    Result<int64_t> head_of(Uuid const& ns);
    Result<void> create_root(Uuid const& ns);
    Outcome<Uuid> ensure_user(std::string_view name);
    Outcome<Reply> issue_session(Uuid const& user, Uuid const& device, int64_t lifetime_seconds);
    Outcome<Uuid> namespace_exists(std::string_view ns);
    // A new device of `user` and its first session, in one transaction.
    Outcome<Reply> open_device_locked(Uuid const& user, DeviceRecord const& device);
    struct Account {
        Uuid user;
        std::string email;
        std::optional<std::string> password_hash;
        std::vector<std::string> methods; // second factors: "totp", "email"
        std::optional<std::string> totp_secret; // base32
        int64_t last_totp_step = 0;
        std::optional<std::string> end_code;
    };
    Result<std::optional<Account>> account_by_email_locked(std::string_view email);
    Result<std::optional<Account>> account_of_locked(Uuid const& user);
    // The id text of the user named `name` (dev controls name users as sign-in does).
    Outcome<std::string> user_id_named(std::string_view name);
    // Whether `code` is a right second-factor code of `account` now: "totp" against its secret
    // (a step used once is refused ever after), "email" against the code mailed for the
    // challenge `challenge_token`, or to the user when there is none (a match uses it up).
    Result<bool> code_matches_locked(Account const& account, std::string_view method, std::string_view code,
        std::optional<std::string_view> challenge_token);
    struct CommittedNode {
        int status = 0;
        NodeRow node;
    };
    // `request` is the body as read, or why it could not be: refused once the caller may write.
    Outcome<CommittedNode> commit_locked(Caller const& caller, std::string_view ns, Outcome<RevisionCommit> const& request);
    Outcome<Reply> update_locked(Caller const& caller, std::string_view ns, std::string_view node, std::string_view body);
    Outcome<Reply> restore_locked(Caller const& caller, std::string_view ns, std::string_view node);
    Outcome<Reply> team_drive_locked(std::string_view body);
    // The size of the block as the drive holds it, written down or not yet; none when it lacks it.
    Result<std::optional<int64_t>> block_size_locked(Uuid const& ns, std::string const& hash);
    // Writes the rows of the blocks stored so far into the open transaction; they are to be
    // forgotten by m_unrecorded once it committed.
    Result<std::vector<UnrecordedBlocks::Row>> write_unrecorded_blocks_locked();
    // Conflicts (service_conflicts.cpp).
    Result<std::optional<std::string>> text_of_locked(std::string_view sql, std::string const& key);
    Result<OrderedJson> conflict_json_locked(ConflictRow const& row);
    Result<void> trash_subtree_locked(Uuid const& ns, NodeRow const& root, std::optional<Uuid> const& device);
    Result<void> forget_conflict_locked(Uuid const& copy_id);
    Result<void> copy_content_locked(
        Uuid const& ns, NodeRow const& from, NodeRow& to, std::string_view op, std::optional<Uuid> const& device);
    Result<void> record_stored_blocks_locked();
    // Signals the long polls after a commit that added changes.
    void notify_changed() { m_changed.notify_all(); }

    std::mutex m_lock;
    std::condition_variable m_changed;             // signalled with m_lock released after new changes
    sql::Database m_db;                            // guarded by m_lock
    std::unique_ptr<BlockStore> m_blocks;          // thread-safe on its own
    GrantTable m_grants;                           // thread-safe on its own
    UnrecordedBlocks m_unrecorded;                 // thread-safe on its own
    AccessCache m_access;                          // thread-safe; cleared and filled only with m_lock held
    std::unordered_map<Uuid, int64_t> m_heads;     // guarded by m_lock: last change seq per namespace
    std::unordered_map<Uuid, int64_t> m_waiting;   // guarded by m_lock: parked long polls per namespace
    bool m_stopping = false;                       // guarded by m_lock
    std::string m_public_url;                      // guarded by m_lock
    std::optional<std::string> m_update_release;   // guarded by m_lock
    std::vector<std::string> m_update_queries;     // guarded by m_lock
    std::unordered_map<std::string, std::string> m_packages; // guarded by m_lock: name -> bytes
    std::unordered_map<std::string, OrderedJson> m_user_flags;         // guarded by m_lock: user id -> me overrides
    std::unordered_map<std::string, OrderedJson> m_organization_flags; // guarded by m_lock: organization id -> flags
    std::unordered_map<std::string, OrderedJson> m_usage_flags;        // guarded by m_lock: organization id + "/" + user id
    AttemptGuard m_attempts;                       // thread-safe on its own
    NotificationCenter m_notifications;            // thread-safe on its own
    struct ArchiveJob {
        Uuid ns;
        std::string name;
        std::vector<std::pair<std::string, Uuid>> files; // path in the archive, revision
        std::chrono::steady_clock::time_point expires;
    };
    std::unordered_map<std::string, ArchiveJob> m_archives; // guarded by m_lock: by token
    CodeBook m_codes;                              // thread-safe on its own
    Outbox m_outbox;                               // thread-safe on its own
    std::unordered_map<Uuid, int64_t> m_reauthenticated; // guarded by m_lock: device -> when its user last confirmed
};

// Shared by the service's source files: the SELECT that reads NodeRows (append a WHERE clause)
// and the reader of one of its rows.
std::string_view node_select_sql();
Result<NodeRow> read_node_row(sql::Statement& statement);

// Node names the service accepts: not empty, at most 255 bytes, no "/" or NUL, not "." or "..".
bool valid_node_name(std::string_view name);

}
