#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/http.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/uuid.h"

namespace drive {

// One namespace (drive) the user can see. Every key is required.
struct ApiNamespace {
    Uuid id;
    Uuid organization_id;
    std::string kind; // kept as text
    std::string name;
    std::string role; // kept as text

    static constexpr std::string_view record_name = "struct ApiNamespace";
    static Result<ApiNamespace> from_json(Json const& value);

    friend bool operator==(ApiNamespace const&, ApiNamespace const&) = default;
};

struct ApiOrganization {
    Uuid id;
    std::string name;
    bool mfa_enrollment_required = false; // false when missing; null fails

    static constexpr std::string_view record_name = "struct ApiOrganization";
    static Result<ApiOrganization> from_json(Json const& value);

    friend bool operator==(ApiOrganization const&, ApiOrganization const&) = default;
};

struct ApiDevice {
    Uuid id;
    std::string name;
    bool current = false; // marks the device that made the request; false when missing

    static constexpr std::string_view record_name = "struct ApiDevice";
    static Result<ApiDevice> from_json(Json const& value);

    friend bool operator==(ApiDevice const&, ApiDevice const&) = default;
};

struct ApiDeviceList {
    std::vector<ApiDevice> items;

    static constexpr std::string_view record_name = "struct ApiDeviceList";
    static Result<ApiDeviceList> from_json(Json const& value);
};

struct ApiUser {
    Uuid id;

    static constexpr std::string_view record_name = "struct ApiUser";
    static Result<ApiUser> from_json(Json const& value);
};

// Answer of a session refresh. Holds secrets: never log or format it.
struct ApiSession {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_in = 0; // seconds
    Uuid device_id;
    ApiUser user;

    static constexpr std::string_view record_name = "struct ApiSession";
    static Result<ApiSession> from_json(Json const& value);
};

// The session store's own calls. They go around ApiClient: no token source and no 401 rule; the
// base is the API base as the caller holds it (trailing "/" removed here), the time limit 30 s.

// POST /v1/auth/refresh with {"appVersion"?, "refreshToken"}. Any failing status, 401 included,
// is CoreError::Http after exactly one request.
Result<ApiSession> refresh_session(HttpTransport& transport, std::string_view base, std::string_view refresh_token,
    std::optional<std::string> const& app_version);

// GET /v1/me with the access token: the problem code when the service answers 401 with
// "device_wipe", "device_revoked" or "account_suspended", otherwise nothing. Never fails; an
// empty token sends nothing.
std::optional<std::string> get_me(HttpTransport& transport, std::string_view base, std::string_view access_token);

// POST /v1/auth/device-wipe with {"refreshToken", "status"}; any 2xx is success.
Result<void> acknowledge_device_wipe(HttpTransport& transport, std::string_view base, std::string_view refresh_token,
    std::string_view status);

}
