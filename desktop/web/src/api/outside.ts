import { DriveError, driveErrorFromBody, problemCode, statusErrorKey } from "./driveError";
import { apiBaseUrl } from "./client";

// Requests that do not go through the typed client: the block gateway, previews, uploads to an
// address the service gives, and ZIP downloads. None has the session's middleware; each carries
// the token it was handed.

export type Transport = (input: string, init: RequestInit) => Promise<Response>;

const pageFetch: Transport = (input, init) => fetch(input, init);

async function send(transport: Transport, input: string, init: RequestInit): Promise<Response> {
  try {
    return await transport(input, init);
  } catch {
    throw new DriveError("errors.network", { status: 0 });
  }
}

async function bodyOf(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

// A segment of a gateway path; "." and ".." would leave the block folder.
function segment(value: string): string {
  if (value === "" || value === "." || value === "..") throw new DriveError("errors.notFound", { status: 0 });
  return encodeURIComponent(value);
}

export function blockUrl(gatewayUrl: string, namespaceId: string, hash: string): string {
  return `${apiBaseUrl(gatewayUrl)}/v1/blocks/${segment(namespaceId)}/${segment(hash)}`;
}

export async function getBlock(
  gatewayUrl: string, namespaceId: string, hash: string, transferToken: string,
  options: { signal?: AbortSignal; transport?: Transport } = {},
): Promise<ArrayBuffer> {
  const response = await send(options.transport ?? pageFetch, blockUrl(gatewayUrl, namespaceId, hash), {
    method: "GET",
    headers: { Authorization: `Bearer ${transferToken}` },
    ...(options.signal ? { signal: options.signal } : {}),
  });
  if (!response.ok) throw driveErrorFromBody(response.status, await bodyOf(response), response.headers);
  return response.arrayBuffer();
}

export async function putBlock(
  gatewayUrl: string, namespaceId: string, hash: string, transferToken: string, bytes: BodyInit,
  options: { signal?: AbortSignal; transport?: Transport } = {},
): Promise<void> {
  const response = await send(options.transport ?? pageFetch, blockUrl(gatewayUrl, namespaceId, hash), {
    method: "PUT",
    headers: { Authorization: `Bearer ${transferToken}`, "Content-Type": "application/octet-stream" },
    body: bytes,
    ...(options.signal ? { signal: options.signal } : {}),
  });
  if (!response.ok) throw driveErrorFromBody(response.status, await bodyOf(response), response.headers);
}

// Asks the gateway to prepare a preview from a manifest token. A failure is worded by its status
// alone: the gateway's bodies are not the service's problems.
export async function requestGatewayPreview(
  gatewayUrl: string, manifestToken: string, options: { signal?: AbortSignal; transport?: Transport } = {},
): Promise<unknown> {
  const response = await send(options.transport ?? pageFetch, `${apiBaseUrl(gatewayUrl)}/v1/previews`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token: manifestToken }),
    ...(options.signal ? { signal: options.signal } : {}),
  });
  if (!response.ok) throw new DriveError(statusErrorKey(response.status), { status: response.status });
  return bodyOf(response);
}

export interface PreviewText {
  text: string;
  // The encoding the gateway decoded the file with, when it said.
  encoding: string | undefined;
  // The gateway sent only the beginning of the file.
  truncated: boolean;
}

export async function readPreviewText(
  url: string, options: { signal?: AbortSignal; transport?: Transport } = {},
): Promise<PreviewText> {
  const response = await send(options.transport ?? pageFetch, url, {
    method: "GET",
    ...(options.signal ? { signal: options.signal } : {}),
  });
  if (!response.ok) {
    // The code tells a preview of another kind ("preview_mismatch") from other refusals.
    throw new DriveError(statusErrorKey(response.status), { status: response.status, code: problemCode(await bodyOf(response)) });
  }
  return {
    text: await response.text(),
    encoding: response.headers.get("X-Preview-Encoding") ?? undefined,
    truncated: response.headers.get("X-Preview-Truncated") === "true",
  };
}

export interface UploadTarget {
  url: string;
  token: string;
  // Set for branding images: larger images are refused before sending.
  maxBytes?: number;
}

export async function uploadToTarget(
  target: UploadTarget, image: Blob, options: { transport?: Transport; tooLargeKey?: string } = {},
): Promise<void> {
  if (typeof target.maxBytes === "number" && image.size > target.maxBytes) {
    throw new DriveError(options.tooLargeKey ?? "errors.brandingImageTooLarge", { status: 413 });
  }
  const response = await send(options.transport ?? pageFetch, target.url, {
    method: "PUT",
    headers: { Authorization: `Bearer ${target.token}`, "Content-Type": "application/octet-stream" },
    body: image,
  });
  if (!response.ok) throw driveErrorFromBody(response.status, await bodyOf(response), response.headers);
}

// A ZIP is downloaded by a form post of its token, so the browser saves the answer as a file
// without the page holding it in memory. `target` names the frame that receives the answer.
export function submitArchiveForm(archiveUrl: string, token: string, document: Document = globalThis.document, target?: string): void {
  const form = document.createElement("form");
  form.method = "POST";
  form.action = archiveUrl;
  if (target) form.target = target;
  form.hidden = true;
  const field = document.createElement("input");
  field.type = "hidden";
  field.name = "token";
  field.value = token;
  form.append(field);
  document.body.append(form);
  try {
    form.submit();
  } finally {
    form.remove();
  }
}
