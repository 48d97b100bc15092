import type { ReportError } from "./bridges";

// The error report client is not part of this build yet: reports go nowhere, and the native
// side's error and warning events are not listened to.
export const reportError: ReportError = () => undefined;
