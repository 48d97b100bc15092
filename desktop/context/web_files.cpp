#include "desktop/context/web_files.h"

namespace drive {

namespace {

constexpr std::string_view placeholder_page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarvik Drive</title></head>"
                                              "<body><p>Tarvik Drive</p></body></html>";

class PlaceholderWebFiles final : public WebFiles {
public:
    std::optional<std::string> file(std::string_view path) const override
    {
        if (path == "/index.html")
            return std::string(placeholder_page);
        return std::nullopt;
    }

    WebAnswer answer(std::string_view path, std::string_view policy) const override
    {
        (void)path;
        // Every path is a route of the client: the one page answers them all.
        return WebAnswer { 200, "text/html; charset=utf-8", { { "Content-Security-Policy", std::string(policy) } }, std::string(placeholder_page) };
    }
};

}

std::shared_ptr<WebFiles const> placeholder_web_files()
{
    return std::make_shared<PlaceholderWebFiles const>();
}

}
