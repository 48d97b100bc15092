import { isDriveError } from "./driveError";

// How a started purchase is watched: every 2 s in the first 30 s, every 10 s until 5 minutes, then
// no more (the screen says the wait is over).
export const CHECKOUT_FAST_POLL_MS = 2_000;
export const CHECKOUT_FAST_PHASE_MS = 30_000;
export const CHECKOUT_SLOW_POLL_MS = 10_000;
export const CHECKOUT_WAIT_MS = 300_000;

export const CHECKOUT_FINAL_STATUSES: ReadonlySet<string> = new Set(["complete", "expired", "failed"]);

export function checkoutPollInterval(elapsedMs: number, status: string | undefined, failed: boolean): number | false {
  if (failed || (status !== undefined && CHECKOUT_FINAL_STATUSES.has(status))) return false;
  if (elapsedMs < CHECKOUT_FAST_PHASE_MS) return CHECKOUT_FAST_POLL_MS;
  if (elapsedMs < CHECKOUT_WAIT_MS) return CHECKOUT_SLOW_POLL_MS;
  return false;
}

export function checkoutWaitExhausted(elapsedMs: number): boolean {
  return elapsedMs >= CHECKOUT_WAIT_MS;
}

// Up to two retries, none for a purchase the service does not know.
export function retryCheckout(failureCount: number, error: unknown): boolean {
  if (isDriveError(error) && error.status === 404) return false;
  return failureCount < 2;
}

// A status past "open" and "processing" changes the plan: previews are stale and billing,
// invoices and the organization list are read again.
export function checkoutSettled(status: string | undefined): boolean {
  return status !== undefined && status !== "open" && status !== "processing";
}
