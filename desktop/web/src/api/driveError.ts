import { PROBLEM_CODE_KEYS } from "./problemCodes";

export interface DriveErrorDetails {
  status?: number;
  code?: string | undefined;
  retryAfter?: number | undefined;
  userIds?: readonly string[];
  problem?: unknown;
}

// The one error type of service failures. Its message is a dictionary key, never a text in some
// language, so whoever shows it translates it in the language of the moment.
export class DriveError extends Error {
  override readonly name = "DriveError";
  readonly key: string;
  // 0 when no answer arrived at all.
  readonly status: number;
  // The service's problem code, when the body carried one.
  readonly code: string | undefined;
  // Seconds to wait before trying again, when the answer said.
  readonly retryAfter: number | undefined;
  readonly userIds: readonly string[];
  // The error body as it arrived, so pages can read the fields this layer does not.
  readonly problem: unknown;

  constructor(key: string, details: DriveErrorDetails = {}) {
    super(key);
    this.key = key;
    this.status = details.status ?? 0;
    this.code = details.code;
    this.retryAfter = details.retryAfter;
    this.userIds = details.userIds ?? [];
    this.problem = details.problem;
  }
}

export function isDriveError(value: unknown): value is DriveError {
  return value instanceof DriveError;
}

const STATUS_KEYS: ReadonlyMap<number, string> = new Map([
  [402, "errors.planRequired"],
  [403, "errors.forbidden"],
  [404, "errors.notFound"],
  [409, "errors.nameTaken"],
  [412, "errors.versionMismatch"],
  [507, "errors.quotaExceeded"],
]);

export function statusErrorKey(status: number): string {
  return STATUS_KEYS.get(status) ?? "errors.generic";
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// Reads a member of a body that may be anything at all; inherited members never count.
export function member(body: unknown, name: string): unknown {
  return isRecord(body) && Object.hasOwn(body, name) ? body[name] : undefined;
}

export function problemCode(body: unknown): string | undefined {
  const code = member(body, "code");
  return typeof code === "string" ? code : undefined;
}

function positiveSeconds(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : undefined;
}

// The "Retry-After" header in its seconds form; the date form is not something this service sends.
function retryAfterHeader(headers: Headers | undefined): number | undefined {
  const text = headers?.get("Retry-After")?.trim();
  if (!text || !/^\d+(\.\d+)?$/.test(text)) return undefined;
  return positiveSeconds(Number(text));
}

function errorKey(status: number, code: string | undefined, body: unknown): string {
  if (status === 409 && member(member(body, "current"), "archived") === true) {
    return "errors.nameTakenArchived";
  }
  const listed = code === undefined ? undefined : PROBLEM_CODE_KEYS.get(code);
  return listed ?? statusErrorKey(status);
}

export function driveErrorFromBody(status: number, body: unknown, headers?: Headers): DriveError {
  const code = problemCode(body);
  const userIds = member(body, "userIds");
  return new DriveError(errorKey(status, code, body), {
    status,
    code,
    retryAfter: positiveSeconds(member(body, "retryAfter")) ?? retryAfterHeader(headers),
    userIds: Array.isArray(userIds) ? userIds.filter((id): id is string => typeof id === "string") : [],
    problem: body,
  });
}

// What a typed call resolves to, as far as this layer reads it.
export interface CallAnswer<T> {
  data?: T;
  error?: unknown;
  response: Response;
}

export async function expectData<T>(call: Promise<CallAnswer<T>> | CallAnswer<T>): Promise<T> {
  let answer: CallAnswer<T>;
  try {
    answer = await call;
  } catch (thrown) {
    // A refusal made before sending (such as an unsafe path value) is already a DriveError;
    // anything else that rejects means no answer arrived.
    if (isDriveError(thrown)) throw thrown;
    throw new DriveError("errors.network", { status: 0 });
  }
  const { response } = answer;
  if (answer.error !== undefined || !response.ok) {
    throw driveErrorFromBody(response.status, answer.error, response.headers);
  }
  return answer.data as T;
}

export const WAIT_KEYS: ReadonlyMap<string, string> = new Map([
  ["errors.tooManyRequests", "errors.tooManyRequestsWait"],
  ["errors.tooManyAttempts", "errors.tooManyAttemptsWait"],
]);

export function errorMessageKey(thrown: unknown): string {
  if (!isDriveError(thrown)) return "errors.generic";
  if (thrown.retryAfter !== undefined) return WAIT_KEYS.get(thrown.key) ?? thrown.key;
  return thrown.key;
}
