#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drive {

// The answer to one request of the window for a path in the application's own origin.
struct WebAnswer {
    int status = 200;
    std::string content_type;
    // Sent besides Content-Type, in this order ("Content-Security-Policy").
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Answers from `files` by exact path; any other path gets status 404 and no body.
std::function<WebAnswer(std::string_view path)> serve_files(std::map<std::string, WebAnswer, std::less<>> files);

}
