#pragma once

#include <httplib.h>
#include <string_view>

namespace drive::dev {

// The origins the web client's page is served from: the window's "app://localhost", and
// http on a loopback host with any port (the browser-test harness, the development server of
// the web build). Never a wildcard: only these may read the service's answers in a browser.
bool is_page_origin(std::string_view origin);

// Answers a cross-origin preflight: 204 with the methods and headers the client sends for a
// page origin, a 403 "origin_not_allowed" problem for any other.
void answer_preflight(httplib::Request const& request, httplib::Response& response);

// Lets a page origin read `response`, with the headers the web client reads exposed
// (Retry-After, X-Preview-Encoding, X-Preview-Truncated). Other requests are left alone.
void allow_page_origin(httplib::Request const& request, httplib::Response& response);

// Whether a request comes from a browser page of another origin than the client's: such a
// request is refused before it has any effect (a page on the web must not sign in, guess
// passwords or drive the control endpoints through a user's browser).
bool from_foreign_origin(httplib::Request const& request);

}
