#pragma once

#include <httplib.h>

#include "devservice/faults.h"
#include "devservice/redirects.h"
#include "devservice/service.h"

namespace drive::dev {

// The endpoints are the rows of route_table.h. Beyond the service API itself (sessions, sign-in
// with a password and second factors, tree, change feed, content) and the block gateway
// ("/v1/blocks/{namespace}/{hash}", GET and PUT with the transfer token):
//
// Development control (loopback peers only; never faulted; no bearer token):
//   POST   /v1/dev/sign-in                      {"user", "deviceName"?, "expiresIn"?} -> session record
//   POST   /v1/dev/users                        {"email", "password", "name"?, "displayName"?, "mfa"?: ["email",
//                                                "totp"], "emailVerified"?, "locale"?} -> {"id", "name", "email",
//                                                "personalNamespaceId", "totpSecret"}: an account that signs in
//                                                with POST /v1/auth/login
//   GET    /v1/dev/users/{name}/totp            -> {"code"}: the account's authenticator code now
//   GET    /v1/dev/outbox?to=                   -> {"items": [{"to", "kind", "code", "link", "sentAt"}]}: mail sent
//   GET    /v1/dev/users/{name}                 -> {"id", "personalNamespaceId", "endCode"}
//   POST   /v1/dev/users/{name}/end             {"code": "account_suspended" | ... | null}
//   POST   /v1/dev/team-drives                  {"organization", "name", "members": {user: role}}
//                                               -> {"organizationId", "namespaceId"}
//   POST   /v1/dev/namespaces/{ns}/members      {"user", "role": role | null}
//   POST   /v1/dev/namespaces/{ns}/quota        {"bytes": n | null}
//   POST   /v1/dev/namespaces/{ns}/expire-cursors
//   POST   /v1/dev/namespaces/{ns}/purge-trash  -> {"purged": n}
//   GET    /v1/dev/namespaces/{ns}/waiters      -> {"waiting": n}
//   GET    /v1/dev/devices/{id}                 -> {"id", "userId", "name", "endCode", "wipeStatus"}
//   POST   /v1/dev/devices/{id}/end             {"code": "device_wipe" | "device_revoked" | ... | null}
//   POST   /v1/dev/devices/{id}/expire-tokens
//   POST   /v1/dev/faults                       {"method"?, "path", "status"?, "code"?, "detail"?,
//                                                "latencyMs"?, "cutAfterBytes"?, "stallAfterBytes"?,
//                                                "stallMs"?, "skip"?, "times"?, "problem"?} -> {"id"}
//   DELETE /v1/dev/faults
//   PUT    /v1/dev/update                       the release record GET /v1/desktop/update answers with
//   DELETE /v1/dev/update                       back to 204
//   GET    /v1/dev/update/requests              {"requests": [{"query"}]}: the update checks so far
//   PUT    /v1/dev/update/packages/{name}       the body is served at /v1/desktop/packages/{name}
//   POST   /v1/dev/redirects                    {"path", "location", "status"?, "times"?} -> {"id"}
//   DELETE /v1/dev/redirects
//
// Self-update, open to every caller:
//   GET    /v1/desktop/update                   the release record set below, or 204; the query is recorded
//   GET    /v1/desktop/packages/{name}          a package stored below, as application/octet-stream
//
// Installs every endpoint of the service, the block gateway and the development control
// ("/v1/dev/...") on `server`. The objects must outlive the server. Every answer except the
// control endpoints first passes through `redirects` and then `faults`; every error body is a
// problem record. Pages of the web client's origins may call every endpoint across origins
// (cors.h); a request from any other page is refused before it acts.
void install_routes(httplib::Server& server, DevService& service, FaultTable& faults, RedirectTable& redirects);

}
