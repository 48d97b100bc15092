// The service's problem codes the client has its own message for. A code missing here falls back
// to the message of the answer's status, so the list only grows when a dictionary text is written.
export const PROBLEM_CODES = [
  "member_quota_exceeded", "copy_too_large", "archive_too_large", "code_invalid", "code_expired",
  "resend_cooldown", "too_many_requests", "too_many_attempts", "password_reused", "password_weak",
  "current_password_invalid", "email_unverified", "reset_link_invalid", "reset_link_expired",
  "reset_link_used", "mfa_challenge_invalid", "mfa_enrollment_required", "mfa_not_enabled",
  "mfa_method_unavailable", "totp_already_enabled", "totp_not_started", "mfa_only_method",
  "mfa_required_for_admin", "passkeys_unavailable", "passkey_limit", "passkey_invalid",
  "passkey_ceremony_invalid", "passkey_name_invalid", "invitation_invalid", "invitation_expired",
  "invitation_revoked", "invitation_used", "invitation_wrong_account", "already_member",
  "invitation_pending", "seat_limit_reached", "role_not_invitable", "last_owner", "owner_required",
  "cannot_remove_self", "plan_not_purchasable", "seats_out_of_range", "seats_in_use",
  "subscription_exists", "plan_granted", "plan_not_grantable", "grant_end_invalid",
  "reason_required", "staff_mfa_required", "impersonation_read_only", "impersonation_ended",
  "impersonation_active", "impersonation_target_invalid", "override_key_invalid",
  "override_value_invalid", "override_end_invalid", "rollout_key_invalid", "rollout_key_exists",
  "rollout_percent_invalid", "rollout_archived", "rollout_paused", "rollout_not_paused",
  "rollout_not_finished", "subscription_ending", "no_change", "currency_not_offered", "not_payer",
  "payment_declined", "billing_unavailable", "price_unavailable", "client_update_required",
  "device_limit_reached", "device_revoked", "device_wipe", "account_suspended", "member_suspended",
  "organization_suspended", "wipe_requested", "wipe_unsupported", "wipe_current_device",
  "wipe_not_requested", "member_already_suspended", "member_not_suspended",
  "organization_already_suspended", "organization_not_suspended", "conflict_resolved",
  "conflict_original_gone", "drive_name_taken", "guest_cannot_manage", "not_a_member",
  "already_drive_member", "password_common", "password_expired", "account_locked",
  "signup_closed", "signup_invite_only", "email_unchanged", "mfa_code_required",
  "email_change_missing", "email_taken", "email_undo_invalid", "email_undo_expired",
  "email_undo_used", "reauth_required", "session_idle", "sign_in_alert_invalid",
  "sign_in_alert_expired", "sign_in_alert_used", "file_infected", "status_component_unknown",
  "maintenance_window_invalid", "status_update_invalid", "status_resolved", "too_many_reports",
  "challenge_invalid", "challenge_too_fast", "challenge_used", "action_not_allowed",
  "takedown_requires_share", "takedown_too_large", "nothing_to_take_down", "appeal_exists",
  "link_disabled", "link_unavailable", "content_unavailable", "display_name_invalid",
  "time_zone_invalid", "avatar_too_large", "avatar_type", "avatar_dimensions", "avatar_unreadable",
  "branding_name_invalid", "accent_color_invalid", "accent_contrast", "branding_image_too_large",
  "branding_image_type", "branding_image_dimensions", "branding_image_unreadable",
  "branding_token_used", "rate_limit_unavailable", "ip_not_allowed", "ip_range_invalid",
  "ip_allowlist_excludes_you", "notification_channel_locked", "unsubscribe_token_invalid",
  "broadcast_invalid", "too_many_broadcasts", "saved_search_limit", "search_disabled",
  "origin_not_allowed", "cannot_share_with_self", "too_many_people", "not_in_organization",
  "invalid_recipient", "request_full", "item_in_trash", "too_many_comments", "comment_invalid",
  "mention_without_access", "tag_name_taken", "favorite_limit", "trash_on_hold", "not_a_folder",
  "export_too_large", "too_many_rules", "invalid_recipients", "file_type_blocked",
  "file_type_too_large", "type_always_blocked",
] as const;

export type ProblemCode = (typeof PROBLEM_CODES)[number];

// The password-reset link codes read better under shorter keys, shared with the reset page.
const KEY_EXCEPTIONS: Partial<Record<ProblemCode, string>> = {
  reset_link_invalid: "errors.resetInvalid",
  reset_link_expired: "errors.resetExpired",
  reset_link_used: "errors.resetUsed",
};

export function problemCodeKey(code: ProblemCode): string {
  return KEY_EXCEPTIONS[code] ?? `errors.${code.replace(/_([a-z0-9])/g, (_, letter: string) => letter.toUpperCase())}`;
}

// A Map rather than an object, so that a code such as "constructor" or "__proto__" in a hostile
// body can never resolve to something inherited.
export const PROBLEM_CODE_KEYS: ReadonlyMap<string, string> = new Map(
  PROBLEM_CODES.map((code) => [code, problemCodeKey(code)]),
);
