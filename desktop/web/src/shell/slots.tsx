import { createContext, useContext, type ReactNode } from "react";

// Parts of the shell that other screens supply. Each is optional: without one the shell shows
// its stand-in (an online/offline chip for the sync indicator) or nothing.
export interface ShellSlots {
  // The native sync status in the top bar (desktop only).
  syncIndicator?: ReactNode;
  // The notification bell in the top bar; hidden during an impersonation.
  notificationBell?: ReactNode;
  // Banners of the desktop screens, in their places among the shell's banners.
  updateBanner?: ReactNode;
  newDrivesBanner?: ReactNode;
  // Shown above everything: the upload panel.
  overlay?: ReactNode;
  // Hands chosen files to the upload starter; without it the palette offers no upload.
  startUpload?: (files: File[]) => void;
}

const SlotsContext = createContext<ShellSlots>({});

export function ShellSlotsProvider({ slots, children }: { slots: ShellSlots; children: ReactNode }) {
  return <SlotsContext.Provider value={slots}>{children}</SlotsContext.Provider>;
}

export function useShellSlots(): ShellSlots {
  return useContext(SlotsContext);
}
