#include "devservice/routes.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace drive::dev {

namespace {

using Handler = std::function<Reply(httplib::Request const&)>;
using AuthorizedHandler = std::function<Reply(httplib::Request const&, Caller const&)>;

std::optional<std::string> param(httplib::Request const& request, char const* name)
{
    if (!request.has_param(name))
        return std::nullopt;
    return request.get_param_value(name);
}

std::string_view match(httplib::Request const& request, size_t index) { return std::string_view(request.matches[index].first, request.matches[index].second); }

bool is_loopback_peer(std::string const& address)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// The raw query text of the request target, as the client encoded it.
std::string raw_query(httplib::Request const& request)
{
    auto mark = request.target.find('?');
    return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

// Writes `reply`; `fault` may cut the body short (the head announces the whole length and the
// connection drops after the cut) or stall it part-way for a while, waiting on `service` so that
// a shutdown ends the stall.
void write_reply(httplib::Response& response, Reply const& reply, std::optional<FaultAction> const& fault, DevService* service)
{
    response.status = reply.status;
    bool const cut = fault && fault->cut_after;
    bool const stall = fault && fault->stall_after && fault->stall_ms > 0 && service;
    if (reply.body.empty() && !cut)
        return;
    if (!cut && !stall) {
        response.set_content(reply.body, reply.content_type);
        return;
    }
    struct Sending {
        std::string body;
        size_t keep = 0;
        std::optional<size_t> stall_after;
        std::chrono::milliseconds stall { 0 };
        bool stalled = false;
    };
    auto sending = std::make_shared<Sending>();
    sending->body = reply.body;
    sending->keep = cut ? std::min(*fault->cut_after, reply.body.size()) : reply.body.size();
    if (stall) {
        sending->stall_after = *fault->stall_after;
        sending->stall = std::chrono::milliseconds(fault->stall_ms);
    }
    response.set_content_provider(sending->body.size(), reply.content_type,
        [sending, service](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset >= sending->keep)
                return false; // makes the server drop the connection with the body incomplete
            size_t end = sending->keep;
            if (sending->stall_after && !sending->stalled) {
                if (offset >= *sending->stall_after) {
                    sending->stalled = true;
                    if (!service->wait_unless_stopping(sending->stall))
                        return false;
                } else {
                    end = std::min(end, *sending->stall_after);
                }
            }
            return sink.write(sending->body.data() + offset, end - offset);
        });
}

class Router {
public:
    Router(httplib::Server& server, DevService& service, FaultTable& faults, RedirectTable& redirects)
        : m_server(server)
        , m_service(service)
        , m_faults(faults)
        , m_redirects(redirects)
    {
    }

    // An endpoint open to every caller (it checks its own credentials), subject to redirects,
    // then to faults.
    void open(char const* method, char const* pattern, Handler handler)
    {
        // Handlers outlive the router: they capture the service's parts, never the router.
        add(method, pattern, [&service = m_service, &faults = m_faults, &redirects = m_redirects, handler = std::move(handler)](
                                 httplib::Request const& request, httplib::Response& response) {
            if (auto redirect = redirects.take(request.path)) {
                response.status = redirect->status;
                response.set_header("Location", redirect->location);
                return;
            }
            auto fault = faults.take(request.method, request.path);
            if (fault && fault->latency_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(fault->latency_ms));
            Reply reply = fault && fault->status != 0 ? problem(fault->status, fault->code, fault->detail) : handler(request);
            write_reply(response, reply, fault, &service);
        });
    }

    // An API endpoint that needs the account's bearer token.
    void authorized(char const* method, char const* pattern, AuthorizedHandler handler)
    {
        open(method, pattern, [&service = m_service, handler = std::move(handler)](httplib::Request const& request) {
            auto caller = service.authenticate(request.get_header_value("Authorization"));
            if (!caller)
                return caller.error();
            return handler(request, *caller);
        });
    }

    // A development control endpoint: loopback peers only, never subject to faults.
    void control(char const* method, char const* pattern, Handler handler)
    {
        add(method, pattern, [handler = std::move(handler)](httplib::Request const& request, httplib::Response& response) {
            if (!is_loopback_peer(request.remote_addr)) {
                write_reply(response, problem(403, "forbidden", "control endpoints answer loopback peers only"), std::nullopt, nullptr);
                return;
            }
            write_reply(response, handler(request), std::nullopt, nullptr);
        });
    }

private:
    void add(std::string_view method, char const* pattern, httplib::Server::Handler handler)
    {
        if (method == "GET")
            m_server.Get(pattern, std::move(handler));
        else if (method == "POST")
            m_server.Post(pattern, std::move(handler));
        else if (method == "PUT")
            m_server.Put(pattern, std::move(handler));
        else if (method == "PATCH")
            m_server.Patch(pattern, std::move(handler));
        else
            m_server.Delete(pattern, std::move(handler));
    }

    httplib::Server& m_server;
    DevService& m_service;
    FaultTable& m_faults;
    RedirectTable& m_redirects;
};

constexpr char const* ns_node = R"(/v1/namespaces/([^/]+)/nodes/([^/]+))";

}

void install_routes(httplib::Server& server, DevService& service, FaultTable& faults, RedirectTable& redirects)
{
    Router router(server, service, faults, redirects);
    using Request = httplib::Request;

    // Sessions and accounts.
    router.open("POST", "/v1/auth/refresh", [&service = service, &faults = faults](Request const& r) { return service.refresh(r.body); });
    router.open("POST", "/v1/auth/device-wipe", [&service = service, &faults = faults](Request const& r) { return service.acknowledge_wipe(r.body); });
    router.authorized("GET", "/v1/me", [&service = service, &faults = faults](Request const&, Caller const& c) { return service.get_me(c); });
    router.authorized("GET", "/v1/me/devices", [&service = service, &faults = faults](Request const&, Caller const& c) { return service.list_devices(c); });
    router.authorized("GET", "/v1/namespaces", [&service = service, &faults = faults](Request const&, Caller const& c) { return service.list_namespaces(c); });
    router.authorized("GET", "/v1/organizations", [&service = service, &faults = faults](Request const&, Caller const& c) { return service.list_organizations(c); });
    router.open("GET", "/v1/desktop/update", [&service = service, &faults = faults](Request const& r) { return service.update_check(raw_query(r)); });
    router.open("GET", R"(/v1/desktop/packages/([^/]+))", [&service = service, &faults = faults](Request const& r) {
        return service.get_package(match(r, 1));
    });

    // Tree.
    router.authorized("GET", ns_node, [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.get_node(c, match(r, 1), match(r, 2));
    });
    router.authorized("PATCH", ns_node, [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.update_node(c, match(r, 1), match(r, 2), r.body);
    });
    router.authorized("DELETE", ns_node, [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.trash_node(c, match(r, 1), match(r, 2), param(r, "ifVersion"));
    });
    router.authorized("POST", R"(/v1/namespaces/([^/]+)/nodes/([^/]+)/restore)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.restore_node(c, match(r, 1), match(r, 2));
    });
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/nodes/([^/]+)/children)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.list_children(c, match(r, 1), match(r, 2), param(r, "limit"), param(r, "pageToken"));
    });
    router.authorized("POST", R"(/v1/namespaces/([^/]+)/folders)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.create_folder(c, match(r, 1), r.body);
    });
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/snapshot)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.list_snapshot(c, match(r, 1), param(r, "limit"), param(r, "pageToken"));
    });

    // Change feed.
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/changes)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.list_changes(c, match(r, 1), param(r, "cursor"), param(r, "limit"));
    });
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/changes/wait)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.wait_changes(c, match(r, 1), param(r, "cursor"), param(r, "timeoutSeconds"));
    });
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/conflicts)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.list_conflicts(c, match(r, 1));
    });

    // Content and the block gateway.
    router.authorized("GET", R"(/v1/namespaces/([^/]+)/revisions/([^/]+)/manifest)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.get_manifest(c, match(r, 1), match(r, 2), param(r, "nodeId"));
    });
    router.authorized("POST", R"(/v1/namespaces/([^/]+)/blocks/missing)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.find_missing_blocks(c, match(r, 1), r.body);
    });
    router.authorized("POST", R"(/v1/namespaces/([^/]+)/revisions)", [&service = service, &faults = faults](Request const& r, Caller const& c) {
        return service.commit_revision(c, match(r, 1), r.body);
    });
    router.open("GET", R"(/v1/blocks/([^/]+)/([^/]+))", [&service = service, &faults = faults](Request const& r) {
        return service.get_block(r.get_header_value("Authorization"), match(r, 1), match(r, 2));
    });
    router.open("PUT", R"(/v1/blocks/([^/]+)/([^/]+))", [&service = service, &faults = faults](Request const& r) {
        return service.put_block(r.get_header_value("Authorization"), match(r, 1), match(r, 2), r.body);
    });

    // Development control.
    router.control("POST", "/v1/dev/sign-in", [&service = service, &faults = faults](Request const& r) { return service.dev_sign_in(r.body); });
    router.control("GET", R"(/v1/dev/users/([^/]+))", [&service = service, &faults = faults](Request const& r) { return service.dev_user(match(r, 1)); });
    router.control("POST", R"(/v1/dev/users/([^/]+)/end)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_end_user(match(r, 1), r.body);
    });
    router.control("POST", "/v1/dev/team-drives", [&service = service, &faults = faults](Request const& r) { return service.dev_team_drive(r.body); });
    router.control("POST", R"(/v1/dev/namespaces/([^/]+)/members)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_set_member(match(r, 1), r.body);
    });
    router.control("POST", R"(/v1/dev/namespaces/([^/]+)/quota)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_set_quota(match(r, 1), r.body);
    });
    router.control("POST", R"(/v1/dev/namespaces/([^/]+)/expire-cursors)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_expire_cursors(match(r, 1));
    });
    router.control("POST", R"(/v1/dev/namespaces/([^/]+)/purge-trash)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_purge_trash(match(r, 1));
    });
    router.control("GET", R"(/v1/dev/namespaces/([^/]+)/waiters)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_waiters(match(r, 1));
    });
    router.control("GET", R"(/v1/dev/devices/([^/]+))", [&service = service, &faults = faults](Request const& r) { return service.dev_device(match(r, 1)); });
    router.control("POST", R"(/v1/dev/devices/([^/]+)/end)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_end_device(match(r, 1), r.body);
    });
    router.control("POST", R"(/v1/dev/devices/([^/]+)/expire-tokens)", [&service = service, &faults = faults](Request const& r) {
        return service.dev_expire_tokens(match(r, 1));
    });
    router.control("POST", "/v1/dev/faults", [&service = service, &faults = faults](Request const& r) {
        auto json = parse_json(r.body);
        if (!json)
            return problem(400, "bad_request", json.error().message());
        auto rule = parse_fault_rule(*json);
        if (!rule)
            return problem(400, "bad_request", rule.error().message());
        return json_reply(201, OrderedJson { { "id", faults.add(std::move(*rule)) } });
    });
    router.control("DELETE", "/v1/dev/faults", [&service = service, &faults = faults](Request const&) {
        faults.clear();
        return empty_reply(204);
    });
    router.control("PUT", "/v1/dev/update", [&service = service, &faults = faults](Request const& r) { return service.dev_set_update(r.body); });
    router.control("DELETE", "/v1/dev/update", [&service = service, &faults = faults](Request const&) { return service.dev_set_update(std::nullopt); });
    router.control("GET", "/v1/dev/update/requests", [&service = service, &faults = faults](Request const&) { return service.dev_update_requests(); });
    router.control("PUT", R"(/v1/dev/update/packages/([^/]+))", [&service = service, &faults = faults](Request const& r) {
        return service.dev_put_package(match(r, 1), r.body);
    });
    router.control("POST", "/v1/dev/redirects", [&service = service, &redirects = redirects](Request const& r) {
        auto json = parse_json(r.body);
        if (!json)
            return problem(400, "bad_request", json.error().message());
        auto rule = parse_redirect_rule(*json);
        if (!rule)
            return problem(400, "bad_request", rule.error().message());
        return json_reply(201, OrderedJson { { "id", redirects.add(std::move(*rule)) } });
    });
    router.control("DELETE", "/v1/dev/redirects", [&service = service, &redirects = redirects](Request const&) {
        redirects.clear();
        return empty_reply(204);
    });

    // Whatever no route answered (unknown paths, unreadable requests) still gets a problem body.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](httplib::Request const&, httplib::Response& response) {
        if (!response.body.empty() || response.content_length_ != 0)
            return httplib::Server::HandlerResponse::Unhandled;
        auto reply = problem(response.status, "", response.status == 404 ? "no such endpoint" : "");
        response.set_content(reply.body, reply.content_type);
        return httplib::Server::HandlerResponse::Handled;
    }));
}

}
