import type { ShellSlots } from "../shell/slots";
import { UpdateBanner } from "../desktopSettings/UpdateBanner";
import { REALTIME_SLOTS, startShellUpload } from "../realtime/shellParts";
import { NewDrivesBanner } from "../sync/NewDrivesBanner";
import { SyncStatusIndicator } from "../sync/SyncStatusIndicator";

// What the window's screens put into the shell: the sync chip, the bell, the update and
// new-drive banners, and the realtime loops with the uploads card.
export const WINDOW_SLOTS: ShellSlots = {
  ...REALTIME_SLOTS,
  syncIndicator: <SyncStatusIndicator />,
  updateBanner: <UpdateBanner />,
  newDrivesBanner: <NewDrivesBanner />,
};

// Dropped files and the palette's choice go to the default upload folder.
export const startWindowUpload = startShellUpload;
