/*
 * Turns the account service's JSON answers into typed records and makes three session calls over a
 * transport the caller passes in. Each from_json first wraps the value in JsonFields, then reads
 * field by field, and TRY hands the first error straight to the caller, so no half-filled record
 * gets out. The calls share one URL builder and one timeout and keep no state between them: the
 * caller holds the tokens and passes them in each time.
 */
#include "core/api/account.h"

#include <chrono>

#include "core/api/problem.h"
#include "core/api/wire.h"

namespace drive {

Result<ApiNamespace> ApiNamespace::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiNamespace result;
    result.id = TRY(uuid_field(fields, "id"));
    result.organization_id = TRY(uuid_field(fields, "organizationId"));
    result.kind = TRY(fields.string("kind"));
    result.name = TRY(fields.string("name"));
    result.role = TRY(fields.string("role"));
    return result;
}

Result<ApiOrganization> ApiOrganization::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiOrganization result;
    result.id = TRY(uuid_field(fields, "id"));
    result.name = TRY(fields.string("name"));
    result.mfa_enrollment_required = TRY(defaulted_bool(fields, "mfaEnrollmentRequired"));
    return result;
}

Result<ApiDevice> ApiDevice::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiDevice result;
    result.id = TRY(uuid_field(fields, "id"));
    result.name = TRY(fields.string("name"));
    result.current = TRY(defaulted_bool(fields, "current"));
    return result;
}

Result<ApiDeviceList> ApiDeviceList::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiDeviceList result;
    result.items = TRY(array_field<ApiDevice>(fields, "items", [](Json const& item) { return ApiDevice::from_json(item); }));
    return result;
}

Result<ApiUser> ApiUser::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    return ApiUser { TRY(uuid_field(fields, "id")) };
}

Result<ApiSession> ApiSession::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiSession result;
    result.access_token = TRY(fields.string("accessToken"));
    result.refresh_token = TRY(fields.string("refreshToken"));
    result.expires_in = TRY(fields.int64("expiresIn"));
    result.device_id = TRY(uuid_field(fields, "deviceId"));
    // The nested user object is parsed by its own from_json, so an error there fails the whole
    // session.
    result.user = TRY(ApiUser::from_json(*TRY(fields.required("user"))));
    return result;
}

namespace {
constexpr std::chrono::seconds session_call_timeout { 30 };

// Slashes at the end of the base are dropped because each path brings its own: a base ending in
// "/" joined with "/v1/me" gets one slash, not two.
std::string session_url(std::string_view base, std::string_view path)
{
    return trim_trailing_slashes(base) + std::string(path);
}
}

Result<ApiSession> refresh_session(HttpTransport& transport, std::string_view base, std::string_view refresh_token,
    std::optional<std::string> const& app_version)
{
    // Keys in ascending byte order.
    OrderedJson body = OrderedJson::object();
    // Without a version the key is left out, not sent as null. It has to be added before
    // refreshToken to keep the byte order.
    if (app_version)
        body["appVersion"] = *app_version;
    body["refreshToken"] = std::string(refresh_token);
    auto request = TRY(json_request(HttpMethod::Post, session_url(base, "/v1/auth/refresh"), body));
    request.timeout = session_call_timeout;
    auto response = TRY(transport.send(std::move(request)));
    return decode_json<ApiSession>(response);
}

// Answers a code only when the service refuses the token with a 401 whose code ends the session.
// An empty result therefore doesn't prove the token good: it also covers an empty token, a failed
// send, a 500 and a 401 with some other code.
std::optional<std::string> get_me(HttpTransport& transport, std::string_view base, std::string_view access_token)
{
    if (access_token.empty())
        return std::nullopt;
    ApiRequest request(HttpMethod::Get, session_url(base, "/v1/me"));
    request.timeout = session_call_timeout;
    bearer_header(request, access_token);
    auto response = transport.send(std::move(request));
    if (!response || response->status != 401)
        return std::nullopt;
    auto error = error_from_response(response->status, response->body);
    // Relies on error_from_response giving an HTTP error here; the reference points into `error`,
    // which must outlive it.
    auto const& code = error.http_error()->code;
    if (!is_session_ending_code(code))
        return std::nullopt;
    return code;
}

// The refresh token in the body identifies the session, as no bearer header is set. A success
// status is enough: the answer's body isn't read.
Result<void> acknowledge_device_wipe(HttpTransport& transport, std::string_view base, std::string_view refresh_token,
    std::string_view status)
{
    OrderedJson body = OrderedJson::object();
    body["refreshToken"] = std::string(refresh_token);
    body["status"] = std::string(status);
    auto request = TRY(json_request(HttpMethod::Post, session_url(base, "/v1/auth/device-wipe"), body));
    request.timeout = session_call_timeout;
    auto response = TRY(transport.send(std::move(request)));
    if (!is_success_status(response.status))
        return fail(error_from_response(response.status, response.body));
    return {};
}

}
