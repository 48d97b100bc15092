/*
 * Serves the three account listings. Each is a GET through send_authorized, so the 401 rule has
 * run before a body is decoded; namespaces and organizations come as bare arrays, devices inside a
 * record that is reduced to one entry.
 */
#include "core/api/api_client.h"
#include "core/api/endpoint.h"
#include "core/api/problem.h"
#include "core/api/wire.h"

namespace drive {

namespace {
template<typename Record>
Result<std::vector<Record>> list_of(ApiClient const& client, std::string url)
{
    auto response = TRY(client.send_authorized(plain_request(HttpMethod::Get, std::move(url))));
    // Names the expected shape to both the decoder and the array reader, for instance "sequence of
    // struct ApiNamespace".
    std::string what = "sequence of " + std::string(Record::record_name);
    return decode_json(response, what, [&](Json const& value) {
        return read_array<Record>(value, what, [](Json const& item) { return Record::from_json(item); });
    });
}
}

Result<std::vector<ApiNamespace>> ApiClient::list_namespaces() const
{
    return list_of<ApiNamespace>(*this, url("/v1/namespaces"));
}

Result<std::vector<ApiOrganization>> ApiClient::list_organizations() const
{
    return list_of<ApiOrganization>(*this, url("/v1/organizations"));
}

Result<std::optional<ApiDevice>> ApiClient::list_devices() const
{
    auto response = TRY(send_authorized(plain_request(HttpMethod::Get, url("/v1/me/devices"))));
    auto list = TRY(decode_json<ApiDeviceList>(response));
    for (auto& device : list.items) {
        if (device.current)
            return std::optional<ApiDevice>(std::move(device));
    }
    // No entry marked current is a success holding nothing.
    return std::optional<ApiDevice>();
}

}
