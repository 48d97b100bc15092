// The texts handed to the native side for the tray, the file-status overlays and the native
// notifications, in the order of their tables. They keep single-brace placeholders ({name},
// {count}, ...), which the native side fills.
export const TRAY_LABEL_KEYS = [
  "tooltip", "stats", "synced", "syncing", "starting", "paused", "offline", "error", "readOnly", "signedOut",
  "updateRequired", "folder", "notSynced", "removing", "choose", "pause", "resume", "openFolder", "openApp",
  "conflicts", "refused", "checkUpdates", "restartToUpdate", "quit",
] as const;

export const OVERLAY_LABEL_KEYS = [
  "synced", "syncing", "waiting", "conflict", "error", "excluded", "readOnly", "viewOnWeb", "showInApp",
  "resolveConflict", "syncAgain", "keepDownloaded", "stopKeeping", "removeDownload", "shareLink", "notRunning",
] as const;

export const NOTIFICATION_TEXT_KEYS = [
  "conflictTitle", "conflictBody", "errorsTitle", "errorsBody", "quotaTitle", "quotaBody", "updateTitle", "updateBody",
] as const;
