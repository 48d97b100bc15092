/*
 * Turns a map of ready answers into a function that looks them up by path.
 */
#include "desktop/platform/host/web_answer.h"

#include <memory>

namespace drive {

std::function<WebAnswer(std::string_view path)> serve_files(std::map<std::string, WebAnswer, std::less<>> files)
{
    // Copies of the returned function share this one map, bodies included.
    auto shared = std::make_shared<std::map<std::string, WebAnswer, std::less<>> const>(std::move(files));
    return [shared](std::string_view path) {
        auto found = shared->find(path);
        if (found == shared->end())
            return WebAnswer { 404, "text/plain", {}, {} };
        return found->second;
    };
}

}
