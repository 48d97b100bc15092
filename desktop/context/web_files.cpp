/*
 * Supplies web files and window answers in two ways: from one built-in page, or from an embedded
 * file table. Callers get either through a factory function and see only the shared interface. The
 * table version leaves routing, content types and the policy text to answer_request and repackages
 * the result as a WebAnswer. Neither class changes state after construction.
 */
#include "desktop/context/web_files.h"

#include "desktop/context/answer_request.h"

namespace drive {

namespace {

constexpr std::string_view placeholder_page = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Tarvik Drive</title></head>"
                                              "<body><p>Tarvik Drive</p></body></html>";

class PlaceholderWebFiles final : public WebFiles {
public:
    std::optional<std::string> file(std::string_view path) const override
    {
        // The match is exact, so "/" finds no file here although answer() serves it the page.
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

class TableWebFiles final : public WebFiles {
public:
    explicit TableWebFiles(EmbeddedFileTable const& table)
        : m_table(table)
    {
    }

    std::optional<std::string> file(std::string_view path) const override
    {
        // A plain lookup without the route fallback of answer(): an unknown path gives nullopt,
        // not the entry page.
        auto bytes = m_table.get(path);
        if (!bytes)
            return std::nullopt;
        return std::string(bytes->begin(), bytes->end());
    }

    WebAnswer answer(std::string_view path, std::string_view policy) const override
    {
        auto answer = answer_request(m_table, policy, path);
        // This answer has no policy header; its body is fixed plain text.
        if (!answer)
            return WebAnswer { 500, "text/plain; charset=utf-8", {}, "The web client is damaged." };
        WebAnswer served { 200, std::string(answer->content_type), {}, std::string(answer->body.begin(), answer->body.end()) };
        // The header is sent only when answer_request supplies a policy, and with its text rather
        // than the `policy` argument, because script hashes may have been added.
        if (answer->content_security_policy)
            served.headers.emplace_back("Content-Security-Policy", *answer->content_security_policy);
        return served;
    }

private:
    // Held by reference, not copied, so shared ownership of this object doesn't keep the table
    // alive.
    EmbeddedFileTable const& m_table;
};

}

std::shared_ptr<WebFiles const> embedded_table_web_files(EmbeddedFileTable const& table)
{
    return std::make_shared<TableWebFiles const>(table);
}

std::shared_ptr<WebFiles const> placeholder_web_files()
{
    return std::make_shared<PlaceholderWebFiles const>();
}

}
