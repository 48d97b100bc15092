// Writes drive-api.json, the description of every service call the web client makes, from the
// table below: one row per call as the client writes it (method, path template, purpose), plus
// what the client sends and reads where it is known. Run `node openapi/make-document.mjs` after a
// change, then `npm run generate:api` for the TypeScript types.
//
// Calls that only a browser build makes (passkeys, the public share preview, the activity
// heartbeat) carry "x-browser-only": true. The block gateway is a second host whose address each
// transfer plan names; its calls carry "x-host": "gateway" and a server of their own.
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// Rows by area: [method, path, purpose] and, for the block gateway, the host.
export const ROWS = {
  auth: [
    ["GET", "/v1/auth/features", "Sign-in options of this server (passkeys and the like), 60000 ms fresh"],
    ["POST", "/v1/auth/login", "Sign in with {email, password, device}; answers a session or an \"mfa_required\" challenge"],
    ["POST", "/v1/auth/mfa/verify", "Second-factor step: {challengeToken, method, code or passkey}"],
    ["POST", "/v1/auth/mfa/email", "Send the second-factor code by e-mail for a challenge"],
    ["POST", "/v1/auth/mfa/passkey/options", "Passkey options for a challenge"],
    ["POST", "/v1/auth/passkeys/options", "Passkey options for a passwordless sign-in"],
    ["POST", "/v1/auth/passkeys/sign-in", "Passwordless sign-in with the passkey result and device"],
    ["POST", "/v1/auth/register", "Sign up: {email, password, displayName, locale, invitationToken, device}"],
    ["POST", "/v1/auth/password/forgot", "Ask for a password-reset e-mail"],
    ["POST", "/v1/auth/password/reset", "Set a new password with a reset token"],
    ["POST", "/v1/auth/email/undo", "Undo an e-mail address change with the link's token"],
    ["POST", "/v1/auth/sign-in-alerts/revoke", "Sign out the device named in a sign-in alert (token)"],
    ["POST", "/v1/auth/logout", "Sign out (sign-out, idle time-out, session end)"],
    ["POST", "/v1/invitations/preview", "Show an invitation before accepting (token)"],
    ["POST", "/v1/invitations/accept", "Accept an invitation (token)"],
    ["GET", "/v1/links/{slug}", "Resolve an item link \"/f/\" + slug to its drive, item and access"],
    ["POST", "/v1/impersonation/end", "End the support impersonation being used"],
    ["GET", "/v1/public/status", "Public service status (banner and status page)"],
    ["GET", "/v1/public/share/nodes/{nodeId}/preview", "Preview of a publicly shared item, with the share's bearer token"],
  ],
  account: [
    ["GET", "/v1/me", "The signed-in user: profile, preferences and account flags"],
    ["PATCH", "/v1/me", "Change profile and preferences (display name, time zone, date and time display, filePreferences)"],
    ["PUT", "/v1/me/privacy", "Change privacy settings"],
    ["POST", "/v1/me/avatar/upload", "Get an upload URL and token for a new avatar"],
    ["DELETE", "/v1/me/avatar", "Remove the avatar"],
    ["POST", "/v1/me/email/code", "Send the address verification code"],
    ["POST", "/v1/me/email/verify", "Verify the address with {code}"],
    ["POST", "/v1/me/email/change", "Start an address change"],
    ["POST", "/v1/me/email/change/code", "Send the address change code again"],
    ["POST", "/v1/me/email/change/confirm", "Confirm the address change with {code}"],
    ["DELETE", "/v1/me/email/change", "Cancel a pending address change"],
    ["POST", "/v1/me/password", "Change the password {currentPassword, newPassword}"],
    ["POST", "/v1/me/reauth", "Re-authenticate with {currentPassword}, {currentPassword, mfaMethod, mfaCode} or {passkey}"],
    ["POST", "/v1/me/activity", "Activity heartbeat for an organization's idle time-out (browser build only)"],
    ["GET", "/v1/me/login-history", "Own sign-in history (pages of 20)"],
    ["GET", "/v1/me/mfa", "Second-factor settings"],
    ["POST", "/v1/me/mfa/totp", "Start authenticator-app setup {currentPassword}"],
    ["POST", "/v1/me/mfa/totp/confirm", "Finish authenticator-app setup {code}"],
    ["PUT", "/v1/me/mfa/email", "Turn e-mailed codes on or off {currentPassword, enabled}"],
    ["POST", "/v1/me/mfa/code", "E-mail a code to confirm a sensitive change"],
    ["POST", "/v1/me/mfa/recovery-codes", "Make new recovery codes (password and second factor)"],
    ["POST", "/v1/me/mfa/disable", "Turn second factors off (password and second factor)"],
    ["GET", "/v1/me/passkeys", "List passkeys"],
    ["POST", "/v1/me/passkeys/registration", "Options for registering a passkey"],
    ["POST", "/v1/me/passkeys", "Register a passkey {ceremonyId, credential, name}"],
    ["PATCH", "/v1/me/passkeys/{passkeyId}", "Rename a passkey {name}"],
    ["DELETE", "/v1/me/passkeys/{passkeyId}", "Remove a passkey"],
    ["POST", "/v1/me/passkeys/assertion", "Options for confirming with a passkey"],
    ["GET", "/v1/me/devices", "Own devices"],
    ["PATCH", "/v1/me/devices/{deviceId}", "Rename a device {name}"],
    ["DELETE", "/v1/me/devices/{deviceId}", "Sign a device out"],
    ["POST", "/v1/me/devices/{deviceId}/wipe", "Order a remote wipe of a device"],
  ],
  drive: [
    ["GET", "/v1/namespaces", "The user's drives (personal and team drives of every organization) with their cursor and rootNodeId"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", "One item"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/children", "A folder's children (listing filters, tag, pageToken, limit)"],
    ["POST", "/v1/namespaces/{namespaceId}/folders", "Create a folder {id (client-chosen), parentId, name}"],
    ["PATCH", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", "Rename or move {ifVersion, name, parentId}"],
    ["DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}", "Move to the trash (query ifVersion)"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/copy", "Copy {id (client-chosen), parentId}"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/restore", "Restore from the trash"],
    ["GET", "/v1/namespaces/{namespaceId}/trash", "Trash listing (limit 1000)"],
    ["DELETE", "/v1/namespaces/{namespaceId}/trash", "Empty the trash"],
    ["DELETE", "/v1/namespaces/{namespaceId}/trash/{nodeId}", "Delete one item forever"],
    ["PUT", "/v1/namespaces/{namespaceId}/trash/auto-delete", "Set the trash's automatic deletion {days}"],
    ["POST", "/v1/namespaces/{namespaceId}/trash-preview", "Count what moving a selection to the trash takes with it (files, folders, bytes inside the selected folders, and whether it is large) {items: node ids}; asked only for a selection of at most 100 items that holds a folder; not retried, never cached"],
    ["GET", "/v1/namespaces/{namespaceId}/archived", "Archived items (pages of 50)"],
    ["PUT", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/archive", "Archive an item"],
    ["DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/archive", "Bring an item back from the archive"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/versions", "A file's versions (pages of 50)"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/versions/{versionId}/restore", "Make a version current {ifVersion, revisionId (client-chosen)}"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/folders", "Subfolders with sizes for choosing synced folders (pages)"],
    ["GET", "/v1/namespaces/{namespaceId}/search", "Search one drive (filters, pageToken, limit)"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/preview", "Preview of an item (query revisionId for an older version)"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/editor", "Open an office-document editing session {origin: the page's origin}"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/slug", "Get the item's short link"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/opened", "Record that the user opened the file (recent items)"],
    ["GET", "/v1/namespaces/{namespaceId}/conflicts", "The drive's conflicted copies"],
    ["POST", "/v1/namespaces/{namespaceId}/conflicts/{conflictId}/resolve", "Settle a conflict {choice: keep_both, keep_theirs or keep_mine}"],
    ["GET", "/v1/namespaces/{namespaceId}/changes/wait", "Long poll for changes after cursor (timeoutSeconds 55)"],
    ["GET", "/v1/namespaces/{namespaceId}/tags", "The drive's tags"],
    ["PATCH", "/v1/namespaces/{namespaceId}/tags/{tagId}", "Rename or recolour a tag {name, color}"],
    ["DELETE", "/v1/namespaces/{namespaceId}/tags/{tagId}", "Delete a tag"],
    ["POST", "/v1/namespaces/{namespaceId}/tags/{tagId}/merge", "Merge a tag into another {into}"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/tags", "Tag an item {name}"],
    ["DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/tags/{tagId}", "Untag an item"],
    ["PUT", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/favorite", "Star an item"],
    ["DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/favorite", "Unstar an item"],
  ],
  transfers: [
    ["POST", "/v1/namespaces/{namespaceId}/blocks/missing", "Which blocks of a file the service lacks, with the upload session, gateway URL and transfer token"],
    ["POST", "/v1/namespaces/{namespaceId}/revisions", "Commit an uploaded file as a new file or a new revision"],
    ["GET", "/v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest", "Block list, gateway URL and transfer token of a revision (query nodeId)"],
    ["POST", "/v1/namespaces/{namespaceId}/archives", "Prepare a ZIP of several items {nodeIds, name}: URL, token, infected files left out"],
    ["GET, PUT", "/v1/blocks/{namespaceId}/{hash}", "Read or write one block, with the transfer token", "gateway"],
    ["POST", "/v1/previews", "Ask the gateway to prepare a preview {token}", "gateway"],
  ],
  sharing: [
    ["GET", "/v1/home/recent", "Recent items of an organization (8 on the home page; pages of 50 with type and reason filters on the recent page)"],
    ["GET", "/v1/home/activity", "Recent activity in an organization (pages of 10)"],
    ["GET", "/v1/favorites", "Starred items of an organization (pages of 50)"],
    ["GET", "/v1/shared-with-me", "Items shared with the user (organizationId; limit 4 on the home page; kind, sharedBy, q and limit 500 on the shared page)"],
    ["GET", "/v1/organizations/{organizationId}/people", "People picker search (q)"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/people", "People an item is shared with"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/people", "Share with people {userIds, notify, role (default \"viewer\")}"],
    ["GET", "/v1/namespaces/{namespaceId}/people-shares", "Every share to people in a drive (read to the end)"],
    ["DELETE", "/v1/namespaces/{namespaceId}/people-shares/{shareId}", "Remove a share to a person"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/groups", "Groups an item is shared with"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/groups", "Share with groups"],
    ["GET", "/v1/namespaces/{namespaceId}/group-shares", "Every share to groups in a drive (read to the end)"],
    ["DELETE", "/v1/namespaces/{namespaceId}/group-shares/{shareId}", "Remove a share to a group"],
    ["GET", "/v1/namespaces/{namespaceId}/shares", "Public links of a drive or of one item (query nodeId; read to the end)"],
    ["POST", "/v1/namespaces/{namespaceId}/shares", "Create a public link"],
    ["PATCH", "/v1/namespaces/{namespaceId}/shares/{shareId}", "Change a public link"],
    ["DELETE", "/v1/namespaces/{namespaceId}/shares/{shareId}", "Delete a public link"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments", "Comments (resolved, limit)"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments", "Comment or reply {body, threadId}"],
    ["PATCH", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}", "Edit a comment {body}"],
    ["DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}", "Delete a comment"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/{commentId}/resolve", "Resolve or reopen a thread {resolved}"],
    ["POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/comments/read", "Mark an item's comments read"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/mentions", "People who can be mentioned (q)"],
    ["GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/activity", "An item's activity (filter, pages of 30)"],
    ["GET", "/v1/organizations/{organizationId}/file-requests", "File requests of an organization (state, pages)"],
    ["POST", "/v1/namespaces/{namespaceId}/file-requests", "Create a file request"],
    ["PUT", "/v1/namespaces/{namespaceId}/file-requests/{requestId}", "Change a file request"],
    ["DELETE", "/v1/namespaces/{namespaceId}/file-requests/{requestId}", "Delete a file request"],
    ["POST", "/v1/namespaces/{namespaceId}/file-requests/{requestId}/close", "Close a file request"],
    ["POST", "/v1/namespaces/{namespaceId}/file-requests/{requestId}/reopen", "Reopen a file request"],
    ["GET", "/v1/namespaces/{namespaceId}/file-requests/{requestId}/uploads", "Files received through a request (pages)"],
    ["POST", "/v1/organizations/{organizationId}/bulk/share", "Share many items {items, userIds, groupIds, role, notify}"],
    ["POST", "/v1/organizations/{organizationId}/bulk/tags", "Tag and untag many items {items, add, remove}"],
    ["POST", "/v1/organizations/{organizationId}/bulk/favorites", "Star or unstar many items {items, favorite}"],
    ["POST", "/v1/organizations/{organizationId}/bulk/archive", "Archive or bring back many items {items, archived}"],
    ["POST", "/v1/organizations/{organizationId}/bulk/restore", "Restore many items from the trash {items}"],
  ],
  organizations: [
    ["GET", "/v1/organizations", "The user's organizations with role, plan and gate flags"],
    ["GET", "/v1/organizations/{organizationId}/overview", "Administration overview"],
    ["POST", "/v1/organizations/{organizationId}/leave", "Leave the organization"],
    ["GET", "/v1/organizations/{organizationId}/members", "Members"],
    ["PUT", "/v1/organizations/{organizationId}/members/{userId}/role", "Change a member's role {role}"],
    ["PUT", "/v1/organizations/{organizationId}/members/{userId}/quota", "Set a member's storage limit {limitBytes}"],
    ["POST", "/v1/organizations/{organizationId}/members/{userId}/suspend", "Suspend a member {reason, optional}"],
    ["POST", "/v1/organizations/{organizationId}/members/{userId}/unsuspend", "Lift a suspension"],
    ["DELETE", "/v1/organizations/{organizationId}/members/{userId}", "Remove a member"],
    ["GET", "/v1/organizations/{organizationId}/members/{userId}/usage", "A member's usage (days)"],
    ["GET", "/v1/organizations/{organizationId}/members/{userId}/trash", "A member's trash, seen by an administrator"],
    ["DELETE", "/v1/organizations/{organizationId}/members/{userId}/trash", "Empty a member's trash"],
    ["DELETE", "/v1/organizations/{organizationId}/members/{userId}/trash/{nodeId}", "Delete one item of a member's trash forever"],
    ["GET", "/v1/organizations/{organizationId}/members/{userId}/devices", "A member's devices"],
    ["POST", "/v1/organizations/{organizationId}/members/{userId}/devices/{deviceId}/wipe", "Order a remote wipe of a member's device"],
    ["GET", "/v1/organizations/{organizationId}/camera-backups", "Camera backups of the organization's phones"],
    ["GET", "/v1/organizations/{organizationId}/invitations", "Pending invitations"],
    ["POST", "/v1/organizations/{organizationId}/invitations", "Invite people"],
    ["POST", "/v1/organizations/{organizationId}/invitations/{invitationId}/resend", "Send an invitation again"],
    ["DELETE", "/v1/organizations/{organizationId}/invitations/{invitationId}", "Withdraw an invitation"],
    ["GET", "/v1/organizations/{organizationId}/retained-drives", "Drives kept after members left"],
    ["DELETE", "/v1/organizations/{organizationId}/retained-drives/{namespaceId}", "Delete a retained drive"],
    ["POST", "/v1/organizations/{organizationId}/retained-drives/{namespaceId}/convert", "Turn a retained drive into a team drive {name, members}"],
    ["POST", "/v1/organizations/{organizationId}/retained-drives/{namespaceId}/restore", "Give a retained drive back"],
    ["GET", "/v1/organizations/{organizationId}/team-drives", "Team drives"],
    ["POST", "/v1/organizations/{organizationId}/team-drives", "Create a team drive {name, members}"],
    ["GET", "/v1/organizations/{organizationId}/team-drives/{namespaceId}", "One team drive"],
    ["PATCH", "/v1/organizations/{organizationId}/team-drives/{namespaceId}", "Rename a team drive {name}"],
    ["DELETE", "/v1/organizations/{organizationId}/team-drives/{namespaceId}", "Delete a team drive"],
    ["GET", "/v1/organizations/{organizationId}/team-drives/{namespaceId}/members", "Team drive members"],
    ["POST", "/v1/organizations/{organizationId}/team-drives/{namespaceId}/members", "Add team drive members"],
    ["PATCH", "/v1/organizations/{organizationId}/team-drives/{namespaceId}/members/{userId}", "Change a team drive member's role {role}"],
    ["DELETE", "/v1/organizations/{organizationId}/team-drives/{namespaceId}/members/{userId}", "Remove a team drive member"],
    ["GET", "/v1/organizations/{organizationId}/groups", "Groups (q, limit)"],
    ["POST", "/v1/organizations/{organizationId}/groups", "Create a group {name (trimmed), userIds}"],
    ["PATCH", "/v1/organizations/{organizationId}/groups/{groupId}", "Rename a group {name}"],
    ["DELETE", "/v1/organizations/{organizationId}/groups/{groupId}", "Delete a group"],
    ["GET", "/v1/organizations/{organizationId}/groups/{groupId}/members", "Group members"],
    ["POST", "/v1/organizations/{organizationId}/groups/{groupId}/members", "Add group members {userIds}"],
    ["DELETE", "/v1/organizations/{organizationId}/groups/{groupId}/members/{userId}", "Remove a group member"],
  ],
  organizationSettings: [
    ["PUT", "/v1/organizations/{organizationId}/security", "Security settings from three forms: {requireMfa}; {requireMfa (unchanged), passwordMaxAgeDays}; {requireMfa (unchanged), idleTimeoutMinutes}; the answer replaces the organization in the cached list"],
    ["PUT", "/v1/organizations/{organizationId}/ip-allowlist", "Allowed networks {ranges}"],
    ["GET", "/v1/organizations/{organizationId}/branding", "Branding (name, colour, images)"],
    ["PUT", "/v1/organizations/{organizationId}/branding", "Change branding"],
    ["POST", "/v1/organizations/{organizationId}/branding/{slot}/upload", "Upload URL, token and size limit for a branding image"],
    ["DELETE", "/v1/organizations/{organizationId}/branding/{slot}", "Remove a branding image"],
    ["GET", "/v1/organizations/{organizationId}/trash-settings", "Trash settings"],
    ["PUT", "/v1/organizations/{organizationId}/trash-settings", "Change trash settings"],
    ["GET", "/v1/organizations/{organizationId}/upload-folder", "The user's default upload folder"],
    ["PUT", "/v1/organizations/{organizationId}/upload-folder", "Choose the default upload folder"],
    ["DELETE", "/v1/organizations/{organizationId}/upload-folder", "Go back to My files"],
    ["GET", "/v1/organizations/{organizationId}/file-policy", "File-type policy of the organization and its drives (30000 ms fresh)"],
    ["PUT", "/v1/organizations/{organizationId}/file-policy", "Set the organization's file-type rules"],
    ["PUT", "/v1/organizations/{organizationId}/file-policy/drives/{namespaceId}", "Set one drive's own rules"],
    ["DELETE", "/v1/organizations/{organizationId}/file-policy/drives/{namespaceId}", "Drop a drive's own rules"],
    ["POST", "/v1/organizations/{organizationId}/file-policy/report", "Report of files the rules would affect"],
    ["GET", "/v1/organizations/{organizationId}/search/content", "Search inside files across the organization (pages of 20)"],
    ["GET", "/v1/organizations/{organizationId}/search/suggestions", "Search suggestions (q, namespaceId)"],
    ["POST", "/v1/organizations/{organizationId}/search/history", "Remember a search {query}"],
    ["DELETE", "/v1/organizations/{organizationId}/search/history", "Clear the search history"],
    ["DELETE", "/v1/organizations/{organizationId}/search/history/{entryId}", "Forget one search"],
    ["GET", "/v1/organizations/{organizationId}/saved-searches", "Saved searches"],
    ["POST", "/v1/organizations/{organizationId}/saved-searches", "Save a search"],
    ["PATCH", "/v1/organizations/{organizationId}/saved-searches/{savedSearchId}", "Change a saved search"],
    ["DELETE", "/v1/organizations/{organizationId}/saved-searches/{savedSearchId}", "Delete a saved search"],
    ["GET", "/v1/organizations/{organizationId}/search-index", "Content-index state and settings"],
    ["PATCH", "/v1/organizations/{organizationId}/search-index", "Change content-index settings"],
    ["POST", "/v1/organizations/{organizationId}/search-index/reindex", "Rebuild the content index"],
    ["GET", "/v1/organizations/{organizationId}/audit", "Audit log status (whether the log is available to this organization; 60000 ms fresh)"],
    ["GET", "/v1/organizations/{organizationId}/audit/events", "Audit events (filters, pages of 50)"],
    ["GET", "/v1/organizations/{organizationId}/audit/export", "Export audit events (filters, format; read as a file and saved)"],
    ["GET", "/v1/organizations/{organizationId}/audit/alert-rules", "Alert rules"],
    ["POST", "/v1/organizations/{organizationId}/audit/alert-rules", "Add an alert rule"],
    ["PATCH", "/v1/organizations/{organizationId}/audit/alert-rules/{ruleId}", "Change an alert rule"],
    ["DELETE", "/v1/organizations/{organizationId}/audit/alert-rules/{ruleId}", "Delete an alert rule"],
    ["GET", "/v1/organizations/{organizationId}/reports/usage", "Usage report (days)"],
    ["GET", "/v1/organizations/{organizationId}/reports/activity", "Activity report (days)"],
    ["GET", "/v1/organizations/{organizationId}/reports/{report}/export", "Export a report (days; read as a file and saved)"],
    ["GET", "/v1/organizations/{organizationId}/takedowns", "Content taken down after abuse reports"],
    ["POST", "/v1/organizations/{organizationId}/takedowns/{caseId}/appeal", "Appeal a takedown {message}"],
  ],
  billing: [
    ["GET", "/v1/plans", "Plan catalogue (merged over the built-in one)"],
    ["GET", "/v1/organizations/{organizationId}/usage/me", "The user's storage use and limit in the organization"],
    ["GET", "/v1/organizations/{organizationId}/usage", "Usage history (days)"],
    ["GET", "/v1/organizations/{organizationId}/billing", "Billing state"],
    ["GET", "/v1/organizations/{organizationId}/invoices", "Invoices"],
    ["GET", "/v1/organizations/{organizationId}/invoices/{invoiceId}/pdf", "URL of an invoice document (opened outside)"],
    ["POST", "/v1/organizations/{organizationId}/subscription/portal", "URL of the payment provider's portal (opened outside)"],
    ["POST", "/v1/organizations/{organizationId}/checkout", "Start a purchase {plan choice, currency, returnTo}: URL opened outside"],
    ["GET", "/v1/organizations/{organizationId}/checkout/{checkoutId}", "Purchase status (polled)"],
    ["POST", "/v1/organizations/{organizationId}/subscription/preview", "Price preview of a change"],
    ["PATCH", "/v1/organizations/{organizationId}/subscription", "Change the subscription"],
    ["POST", "/v1/organizations/{organizationId}/subscription/cancel", "Cancel at the end of the period"],
    ["POST", "/v1/organizations/{organizationId}/subscription/resume", "Undo a cancellation"],
  ],
  notifications: [
    ["GET", "/v1/notifications", "Notifications of an organization (organizationId, filter, pageToken, limit)"],
    ["GET", "/v1/notifications/unread", "Unread counts per organization"],
    ["POST", "/v1/notifications/{notificationId}/read", "Mark read or unread {read}"],
    ["POST", "/v1/notifications/{notificationId}/archive", "Archive one notification"],
    ["POST", "/v1/notifications/read-all", "Mark all read {organizationId}"],
    ["POST", "/v1/notifications/archive-all", "Archive all {organizationId}"],
    ["GET", "/v1/notifications/stream", "Server-sent event stream (\"Last-Event-ID\" header when known)"],
    ["GET", "/v1/notification-preferences", "Channels per notification type"],
    ["PUT", "/v1/notification-preferences", "Change one type {types: [{type, inApp, email, push}]}"],
    ["POST", "/v1/notifications/unsubscribe", "Unsubscribe through an e-mail link {token}"],
    ["GET", "/v1/organizations/{organizationId}/broadcasts", "The organization's announcements (30000 ms fresh)"],
    ["POST", "/v1/organizations/{organizationId}/broadcasts", "Send an announcement"],
    ["POST", "/v1/organizations/{organizationId}/broadcasts/{broadcastId}/end", "End an announcement"],
  ],
  platform: [
    ["GET", "/v1/platform/organizations", "Find organizations (q)"],
    ["GET", "/v1/platform/organizations/{organizationId}", "One organization in detail"],
    ["GET", "/v1/platform/organizations/{organizationId}/usage", "Its usage (days)"],
    ["PUT", "/v1/platform/organizations/{organizationId}/grant", "Grant a plan"],
    ["POST", "/v1/platform/organizations/{organizationId}/grant/end", "End a granted plan {reason}"],
    ["PUT", "/v1/platform/organizations/{organizationId}/overrides/{overrideKey}", "Override a feature or limit"],
    ["POST", "/v1/platform/organizations/{organizationId}/overrides/{overrideKey}/end", "End an override {reason}"],
    ["POST", "/v1/platform/organizations/{organizationId}/suspend", "Suspend an organization {reason}"],
    ["POST", "/v1/platform/organizations/{organizationId}/unsuspend", "Lift the suspension {reason}"],
    ["POST", "/v1/platform/organizations/{organizationId}/impersonations", "Start a support impersonation of a member"],
    ["POST", "/v1/platform/impersonations/{impersonationId}/end", "End a support impersonation"],
    ["GET", "/v1/platform/usage", "Usage across organizations (days, sort, order)"],
    ["GET", "/v1/platform/rollouts", "Feature rollouts"],
    ["POST", "/v1/platform/rollouts", "Create a rollout"],
    ["GET", "/v1/platform/rollouts/{rolloutId}", "One rollout"],
    ["PUT", "/v1/platform/rollouts/{rolloutId}/percent", "Change the share of organizations {percent, reason}"],
    ["POST", "/v1/platform/rollouts/{rolloutId}/pause", "Pause a rollout"],
    ["POST", "/v1/platform/rollouts/{rolloutId}/resume", "Resume a rollout"],
    ["POST", "/v1/platform/rollouts/{rolloutId}/archive", "Archive a rollout"],
    ["PUT", "/v1/platform/rollouts/{rolloutId}/organizations/{organizationId}", "Put an organization on a rollout list {list, reason}"],
    ["POST", "/v1/platform/rollouts/{rolloutId}/organizations/{organizationId}/remove", "Take an organization off a rollout list"],
    ["GET", "/v1/platform/abuse/reports", "Abuse reports (status, reason, organizationId, page)"],
    ["GET", "/v1/platform/abuse/reports/{reportId}", "One abuse report"],
    ["POST", "/v1/platform/abuse/reports/{reportId}/actions", "Act on a report {action, reason}"],
    ["GET", "/v1/platform/status", "Service status as staff see it (polled every 60000 ms, not retried)"],
    ["POST", "/v1/platform/status/incidents", "Open an incident or maintenance notice"],
    ["POST", "/v1/platform/status/incidents/{incidentId}/updates", "Post an incident update"],
  ],
};

export const BROWSER_ONLY = new Set([
  "POST /v1/auth/mfa/passkey/options",
  "POST /v1/auth/passkeys/options",
  "POST /v1/auth/passkeys/sign-in",
  "GET /v1/public/share/nodes/{nodeId}/preview",
  "POST /v1/me/activity",
  "POST /v1/me/passkeys/registration",
  "POST /v1/me/passkeys",
  "POST /v1/me/passkeys/assertion",
]);

const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const text = { type: "string" };
const integer = { type: "integer" };
const number = { type: "number" };
const boolean = { type: "boolean" };
const texts = { type: "array", items: text };
const nullable = (schema) => ({ oneOf: [schema, { type: "null" }] });
const anyObject = { type: "object", additionalProperties: true };
// A record whose named members the client reads; the service may send more.
const record = (properties, required = []) => ({
  type: "object",
  properties,
  ...(required.length ? { required } : {}),
  additionalProperties: true,
});
const page = (item) => record({ items: { type: "array", items: item }, nextPageToken: nullable(text) }, ["items"]);

const SCHEMAS = {
  Problem: record({
    code: text,
    retryAfter: number,
    userIds: texts,
    current: ref("Node"),
    challengeToken: text,
    methods: texts,
    expiresIn: number,
    existingTagId: text,
    reason: text,
    scope: text,
    extension: text,
    family: text,
    maxBytes: number,
    name: text,
  }),
  Device: record({ name: text, platform: { type: "string", enum: ["macos", "windows", "linux", "web"] }, appVersion: text }, ["name", "platform"]),
  User: record({
    id: text,
    displayName: text,
    email: text,
    avatar: nullable(text),
    emailVerified: boolean,
    platformStaff: boolean,
    passwordExpiresAt: nullable(text),
    locale: text,
    timeZone: nullable(text),
    dateTimePreferences: ref("DateTimePreferences"),
    impersonation: nullable(record({ staffName: nullable(text), staffEmail: nullable(text) })),
  }, ["id"]),
  DateTimePreferences: record({
    calendar: { type: "string", enum: ["hijri", "gregorian"] },
    dateFormat: { type: "string", enum: ["system", "short", "medium", "long", "numeric"] },
    timeFormat: { type: "string", enum: ["system", "h12", "h24"] },
    weekStart: { type: "string", enum: ["system", "sat", "sun", "mon"] },
    secondaryCalendar: boolean,
    showClock: boolean,
  }),
  // The sign-in answer, handed whole to the native session.
  Session: record({ accessToken: text, refreshToken: text, expiresIn: number, deviceId: text, user: ref("User") }, ["accessToken"]),
  AuthFeatures: record({ signup: { type: "string", enum: ["open", "invite_only", "closed"] }, passkeys: boolean }),
  Namespace: record({
    id: text,
    organizationId: text,
    kind: { type: "string", enum: ["personal", "team"] },
    name: nullable(text),
    role: text,
    rootNodeId: text,
    cursor: text,
  }, ["id", "organizationId", "kind", "rootNodeId"]),
  NamespaceList: record({ items: { type: "array", items: ref("Namespace") } }, ["items"]),
  Node: record({
    id: text,
    namespaceId: text,
    parentId: nullable(text),
    name: text,
    kind: text,
    version: integer,
    archived: boolean,
    updatedAt: text,
    revision: nullable(record({ id: text, size: number })),
  }, ["id"]),
  NodePage: page(ref("Node")),
  FolderSize: record({ id: text, name: text, size: number, hasFolders: boolean }, ["id", "name", "size", "hasFolders"]),
  FolderSizePage: record({
    folders: { type: "array", items: ref("FolderSize") },
    size: number,
    nextPageToken: nullable(text),
  }, ["folders", "size"]),
  Organization: record({
    id: text,
    name: text,
    kind: { type: "string", enum: ["personal", "company"] },
    role: text,
    effectivePlanId: text,
    suspended: boolean,
    memberSuspended: boolean,
    ipBlocked: boolean,
    clientIp: nullable(text),
    mfaEnrollmentRequired: boolean,
    passwordExpired: boolean,
    passwordMaxAgeDays: nullable(integer),
  }, ["id", "name"]),
  OrganizationList: record({ items: { type: "array", items: ref("Organization") } }, ["items"]),
  Plan: record({ id: text, prices: anyObject, limits: anyObject, features: anyObject }, ["id"]),
  PlanList: record({ items: { type: "array", items: ref("Plan") } }, ["items"]),
  Usage: record({ usedBytes: number, limitBytes: nullable(number) }),
  UsageHistory: record({ days: integer, points: { type: "array", items: anyObject } }),
  Billing: record({ planId: text, status: text, seats: integer, trialEndsAt: nullable(text) }),
  InvoiceList: record({ items: { type: "array", items: anyObject } }, ["items"]),
  Checkout: record({ id: text, status: { type: "string", enum: ["open", "processing", "complete", "expired", "failed"] }, url: text }, ["status"]),
  SubscriptionPreview: anyObject,
  Link: record({ url: text }),
  UploadTarget: record({ url: text, token: text, maxBytes: number }, ["url", "token"]),
  Page: page(anyObject),
};

// What each call takes in its query; every query member is optional.
const QUERY = {
  "GET /v1/me/login-history": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/children": { pageToken: text, limit: integer, tag: texts, sort: text, order: text },
  "DELETE /v1/namespaces/{namespaceId}/nodes/{nodeId}": { ifVersion: integer },
  "GET /v1/namespaces/{namespaceId}/trash": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/archived": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/versions": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/folders": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/search": { q: text, type: text, modifiedAfter: text, modifiedBefore: text, tag: texts, nodeId: text, archived: boolean, sort: text, pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/preview": { revisionId: text },
  "GET /v1/namespaces/{namespaceId}/conflicts": { pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/changes/wait": { cursor: text, timeoutSeconds: integer },
  "GET /v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest": { nodeId: text },
  "GET /v1/home/recent": { organizationId: text, type: text, reason: text, pageToken: text, limit: integer },
  "GET /v1/home/activity": { organizationId: text, pageToken: text, limit: integer },
  "GET /v1/favorites": { organizationId: text, pageToken: text, limit: integer },
  "GET /v1/shared-with-me": { organizationId: text, kind: text, sharedBy: text, q: text, limit: integer },
  "GET /v1/organizations/{organizationId}/people": { q: text },
  "GET /v1/namespaces/{namespaceId}/people-shares": { pageToken: text },
  "GET /v1/namespaces/{namespaceId}/group-shares": { pageToken: text },
  "GET /v1/namespaces/{namespaceId}/shares": { nodeId: text, pageToken: text },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/comments": { resolved: boolean, limit: integer },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/mentions": { q: text },
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/activity": { filter: text, pageToken: text, limit: integer },
  "GET /v1/organizations/{organizationId}/file-requests": { state: text, pageToken: text, limit: integer },
  "GET /v1/namespaces/{namespaceId}/file-requests/{requestId}/uploads": { pageToken: text, limit: integer },
  "GET /v1/organizations/{organizationId}/members/{userId}/usage": { days: integer },
  "GET /v1/organizations/{organizationId}/groups": { q: text, limit: integer },
  "GET /v1/organizations/{organizationId}/search/content": { q: text, pageToken: text, limit: integer },
  "GET /v1/organizations/{organizationId}/search/suggestions": { q: text, namespaceId: text },
  "GET /v1/organizations/{organizationId}/audit/events": { pageToken: text, limit: integer, action: text, actorId: text, from: text, to: text },
  "GET /v1/organizations/{organizationId}/audit/export": { format: text, action: text, actorId: text, from: text, to: text },
  "GET /v1/organizations/{organizationId}/reports/usage": { days: integer },
  "GET /v1/organizations/{organizationId}/reports/activity": { days: integer },
  "GET /v1/organizations/{organizationId}/reports/{report}/export": { days: integer },
  "GET /v1/organizations/{organizationId}/usage": { days: integer },
  "GET /v1/notifications": { organizationId: text, filter: text, pageToken: text, limit: integer },
  "GET /v1/platform/organizations": { q: text },
  "GET /v1/platform/organizations/{organizationId}/usage": { days: integer },
  "GET /v1/platform/usage": { days: integer, sort: text, order: text },
  "GET /v1/platform/abuse/reports": { status: text, reason: text, organizationId: text, page: integer },
};

// Request bodies whose members are known; every other POST, PUT and PATCH takes any JSON object.
const BODY = {
  "POST /v1/auth/login": record({ email: text, password: text, device: ref("Device") }, ["email", "password"]),
  "POST /v1/auth/mfa/verify": record({ challengeToken: text, method: text, code: text, passkey: anyObject }, ["challengeToken", "method"]),
  "POST /v1/auth/mfa/email": record({ challengeToken: text }, ["challengeToken"]),
  "POST /v1/auth/register": record({ email: text, password: text, displayName: text, locale: text, invitationToken: text, device: ref("Device") }, ["email", "password"]),
  "POST /v1/me/reauth": record({ currentPassword: text, mfaMethod: text, mfaCode: text, passkey: anyObject }),
  "POST /v1/me/password": record({ currentPassword: text, newPassword: text }, ["currentPassword", "newPassword"]),
  "POST /v1/namespaces/{namespaceId}/folders": record({ id: text, parentId: text, name: text }, ["id", "parentId", "name"]),
  "PATCH /v1/namespaces/{namespaceId}/nodes/{nodeId}": record({ ifVersion: integer, name: text, parentId: text }),
  "POST /v1/namespaces/{namespaceId}/nodes/{nodeId}/copy": record({ id: text, parentId: text }, ["id", "parentId"]),
  "POST /v1/namespaces/{namespaceId}/trash-preview": record({ items: texts }, ["items"]),
  "POST /v1/namespaces/{namespaceId}/archives": record({ nodeIds: texts, name: text }, ["nodeIds"]),
  "POST /v1/previews": record({ token: text }, ["token"]),
  "POST /v1/organizations/{organizationId}/subscription/preview": anyObject,
};

// Answers whose shape the client reads.
const ANSWER = {
  "GET /v1/auth/features": ref("AuthFeatures"),
  "POST /v1/auth/login": ref("Session"),
  "POST /v1/auth/mfa/verify": ref("Session"),
  "POST /v1/auth/register": ref("Session"),
  "GET /v1/me": ref("User"),
  "PATCH /v1/me": ref("User"),
  "POST /v1/me/avatar/upload": ref("UploadTarget"),
  "GET /v1/namespaces": ref("NamespaceList"),
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}": ref("Node"),
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/children": ref("NodePage"),
  "GET /v1/namespaces/{namespaceId}/nodes/{nodeId}/folders": ref("FolderSizePage"),
  "GET /v1/namespaces/{namespaceId}/trash": ref("NodePage"),
  "GET /v1/namespaces/{namespaceId}/archived": ref("NodePage"),
  "POST /v1/namespaces/{namespaceId}/folders": ref("Node"),
  "GET /v1/organizations": ref("OrganizationList"),
  "POST /v1/organizations/{organizationId}/branding/{slot}/upload": ref("UploadTarget"),
  "GET /v1/plans": ref("PlanList"),
  "GET /v1/organizations/{organizationId}/usage/me": ref("Usage"),
  "GET /v1/organizations/{organizationId}/usage": ref("UsageHistory"),
  "GET /v1/organizations/{organizationId}/billing": ref("Billing"),
  "GET /v1/organizations/{organizationId}/invoices": ref("InvoiceList"),
  "GET /v1/organizations/{organizationId}/invoices/{invoiceId}/pdf": ref("Link"),
  "POST /v1/organizations/{organizationId}/subscription/portal": ref("Link"),
  "POST /v1/organizations/{organizationId}/checkout": ref("Checkout"),
  "GET /v1/organizations/{organizationId}/checkout/{checkoutId}": ref("Checkout"),
  "POST /v1/organizations/{organizationId}/subscription/preview": ref("SubscriptionPreview"),
};

// Calls whose answer is a file the client saves, or a stream it reads as it comes.
const FILE_ANSWERS = new Set([
  "GET /v1/organizations/{organizationId}/audit/export",
  "GET /v1/organizations/{organizationId}/reports/{report}/export",
  "GET /v1/blocks/{namespaceId}/{hash}",
]);
const STREAM_ANSWERS = new Set(["GET /v1/notifications/stream"]);

const AREAS = {
  auth: "Sign-in, sign-up and links",
  account: "Own account",
  drive: "Drive contents",
  transfers: "Transfers",
  sharing: "Home, sharing and collaboration",
  organizations: "Organizations, members, team drives and groups",
  organizationSettings: "Organization settings, search, audit and reports",
  billing: "Billing and usage",
  notifications: "Notifications",
  platform: "Service staff console",
};

function operationId(method, path) {
  const words = path
    .replace(/^\/v1\//, "")
    .split(/[/{}-]+/)
    .filter((word) => word !== "")
    .map((word) => word[0].toUpperCase() + word.slice(1));
  return method.toLowerCase() + words.join("");
}

// Placeholders whose values are the service's UUIDs; the client refuses any other value for them
// before sending. The rest (slugs, digests, slots, report names, keys, and ids the service makes in
// forms of its own) only have to be a non-empty path segment other than "." and "..".
export const UUID_PLACEHOLDERS = [
  "namespaceId", "nodeId", "organizationId", "userId", "revisionId", "versionId", "deviceId", "tagId",
  "shareId", "groupId", "commentId", "requestId", "conflictId", "notificationId", "invitationId",
];

function parameters(path, query) {
  const inPath = [...path.matchAll(/\{(\w+)\}/g)].map(([, name]) => ({
    name,
    in: "path",
    required: true,
    schema: UUID_PLACEHOLDERS.includes(name) ? { type: "string", format: "uuid" } : { type: "string", minLength: 1 },
  }));
  const inQuery = Object.entries(query ?? {}).map(([name, schema]) => ({
    name,
    in: "query",
    required: false,
    schema,
    ...(schema.type === "array" ? { style: "form", explode: true } : {}),
  }));
  return [...inPath, ...inQuery];
}

function operation(method, path, purpose, area) {
  const id = `${method} ${path}`;
  const success = FILE_ANSWERS.has(id)
    ? { description: "The file", content: { "application/octet-stream": { schema: { type: "string", format: "binary" } } } }
    : STREAM_ANSWERS.has(id)
      ? { description: "Server-sent events", content: { "text/event-stream": { schema: text } } }
      : { description: "The answer", content: { "application/json": { schema: ANSWER[id] ?? anyObject } } };
  const result = {
    operationId: operationId(method, path),
    summary: purpose,
    tags: [area],
    parameters: parameters(path, QUERY[id]),
    responses: {
      200: success,
      default: { description: "A problem", content: { "application/json": { schema: ref("Problem") } } },
    },
  };
  if (method === "POST" || method === "PUT" || method === "PATCH") {
    result.requestBody = { required: false, content: { "application/json": { schema: BODY[id] ?? anyObject } } };
  }
  if (BROWSER_ONLY.has(id)) result["x-browser-only"] = true;
  return result;
}

export function buildDocument() {
  const paths = {};
  for (const [area, rows] of Object.entries(ROWS)) for (const [methods, path, purpose, host] of rows) {
    const item = (paths[path] ??= {});
    if (host === "gateway") {
      item["x-host"] = "gateway";
      item.servers = [{ url: "{gatewayUrl}", description: "The block gateway named by the transfer plan", variables: { gatewayUrl: { default: "https://gateway.invalid" } } }];
    }
    for (const method of methods.split(", ")) {
      if (item[method.toLowerCase()]) throw new Error(`${method} ${path} is listed twice`);
      item[method.toLowerCase()] = operation(method, path, purpose, area);
    }
  }
  return {
    openapi: "3.1.0",
    info: {
      title: "Tarvik Drive service, as the web client calls it",
      version: "1",
      description: "Every call of the web client, with the members the client sends and reads. Paths are exactly as the client writes them.",
    },
    servers: [{ url: "{apiBase}", variables: { apiBase: { default: "https://api.invalid" } } }],
    tags: Object.entries(AREAS).map(([name, description]) => ({ name, description })),
    paths,
    components: { schemas: SCHEMAS },
  };
}

const target = fileURLToPath(new URL("./drive-api.json", import.meta.url));
if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  writeFileSync(target, `${JSON.stringify(buildDocument(), null, 2)}\n`);
  console.log(`wrote ${target}`);
}
