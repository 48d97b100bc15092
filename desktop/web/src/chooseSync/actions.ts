// The names errors of this page are reported under, one per kind of action. They are never
// shown; they are built from two parts so that nothing mistakes them for dictionary keys.
const source = (name: string) => ["choose-sync", name].join(".");

export const ACTION_SOURCES = {
  apply: source("apply"),
  setup: source("setup"),
  later: source("later"),
  driveOn: source("drive-on"),
  driveOff: source("drive-off"),
  newTeamDrives: source("new-team-drives"),
} as const;

export type ActionSource = (typeof ACTION_SOURCES)[keyof typeof ACTION_SOURCES];

export interface ActionHooks {
  setBusy: (busy: boolean) => void;
  clearBanners: () => void;
  showFailure: () => void;
  refresh: () => Promise<void>;
  reportError: (error: unknown, source: string) => void;
}

// Runs one action: its steps in order (a failing step stops it, the ones before stay done), then
// the native records are read again whatever happened. `isRunning` keeps a second action (a
// double click, a switch during an apply) from starting while one runs.
export function createActionRunner(hooks: ActionHooks) {
  let running = false;
  return {
    isRunning: () => running,
    async run(sourceName: ActionSource, steps: () => Promise<void>, onSuccess?: () => void): Promise<boolean> {
      if (running) return false;
      running = true;
      hooks.setBusy(true);
      hooks.clearBanners();
      let failure: { error: unknown } | null = null;
      try {
        await steps();
      } catch (error) {
        failure = { error };
      }
      try {
        await hooks.refresh();
      } finally {
        running = false;
        hooks.setBusy(false);
      }
      if (failure) {
        hooks.showFailure();
        hooks.reportError(failure.error, sourceName);
        return false;
      }
      onSuccess?.();
      return true;
    },
  };
}
