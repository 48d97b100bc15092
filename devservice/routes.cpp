#include "devservice/routes.h"

#include "devservice/cors.h"
#include "devservice/route_table.h"

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace drive::dev {

namespace {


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

// Writes `reply`; `fault` may cut the body short (the head announces the whole length and the
// connection drops after the cut) or stall it part-way for a while, waiting on `service` so that
// a shutdown ends the stall.
void write_reply(httplib::Response& response, Reply const& reply, std::optional<FaultAction> const& fault, DevService* service)
{
    response.status = reply.status;
    for (auto const& [name, value] : reply.headers)
        response.set_header(name, value);
    if (reply.stream) {
        // The provider holds the stream; the server drops the provider, and so ends the stream,
        // once a write fails because the client has gone.
        auto stream = reply.stream;
        response.set_chunked_content_provider(reply.content_type, [stream](size_t, httplib::DataSink& sink) {
            auto piece = stream->next();
            if (!piece) {
                sink.done();
                return true;
            }
            return sink.write(piece->data(), piece->size());
        });
        return;
    }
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

// Wraps a route's handler in what its access asks for. The wrappers capture the service's
// parts, which outlive the server.
httplib::Server::Handler wrap(Route const& route, RouteParts parts)
{
    std::string_view path = route.path;
    RouteHandler handler = route.handler;
    if (route.access == Access::Control) {
        return [path, handler, parts](httplib::Request const& request, httplib::Response& response) {
            if (!is_loopback_peer(request.remote_addr) || from_foreign_origin(request)) {
                write_reply(response, problem(403, "forbidden", "control endpoints answer loopback peers only"), std::nullopt, nullptr);
                return;
            }
            write_reply(response, handler(parts, RouteRequest(request, path, std::nullopt)), std::nullopt, nullptr);
        };
    }
    bool const account = route.access == Access::Account;
    return [path, handler, parts, account](httplib::Request const& request, httplib::Response& response) {
        if (from_foreign_origin(request)) {
            write_reply(response, problem(403, "origin_not_allowed", "this origin may not call the service"), std::nullopt, nullptr);
            return;
        }
        if (auto redirect = parts.redirects.take(request.path)) {
            response.status = redirect->status;
            response.set_header("Location", redirect->location);
            return;
        }
        auto fault = parts.faults.take(request.method, request.path);
        if (fault && fault->latency_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->latency_ms));
        Reply reply;
        if (fault && fault->status != 0 && fault->problem) {
            reply = problem_body(fault->status, OrderedJson::parse(*fault->problem));
        } else if (fault && fault->status != 0) {
            reply = problem(fault->status, fault->code, fault->detail);
        } else if (account) {
            auto caller = parts.service.authenticate(request.get_header_value("Authorization"));
            reply = caller ? handler(parts, RouteRequest(request, path, *caller)) : caller.error();
        } else {
            reply = handler(parts, RouteRequest(request, path, std::nullopt));
        }
        write_reply(response, reply, fault, &parts.service);
    };
}

}

void install_routes(httplib::Server& server, DevService& service, FaultTable& faults, RedirectTable& redirects)
{
    RouteParts parts { service, faults, redirects };
    for (auto const& route : route_table()) {
        auto pattern = path_pattern(route.path);
        auto handler = wrap(route, parts);
        if (route.method == "GET")
            server.Get(pattern, std::move(handler));
        else if (route.method == "POST")
            server.Post(pattern, std::move(handler));
        else if (route.method == "PUT")
            server.Put(pattern, std::move(handler));
        else if (route.method == "PATCH")
            server.Patch(pattern, std::move(handler));
        else
            server.Delete(pattern, std::move(handler));
    }

    // Browsers ask before a page of the client's origins sends a bearer token or JSON; every
    // answer, refusals and unknown paths included, is readable by those pages.
    server.Options(R"(/.*)", answer_preflight);
    server.set_post_routing_handler(allow_page_origin);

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
