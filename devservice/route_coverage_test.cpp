// The route table against the API description the web client is built from: every row the
// service claims is answered by a route, not by "no such endpoint".

#include <fstream>

#include "devservice/route_coverage.h"
#include "devservice/route_table.h"
#include "devservice/test_support.h"

namespace drive::dev::test {
namespace {

// The rows of the description the service answers today; each change that serves more adds them.
std::vector<ApiRow> const served_rows = {
    { "GET", "/v1/auth/features" },
    { "POST", "/v1/auth/login" },
    { "POST", "/v1/auth/mfa/verify" },
    { "POST", "/v1/auth/mfa/email" },
    { "POST", "/v1/auth/logout" },
    { "GET", "/v1/me" },
    { "POST", "/v1/me/reauth" },
    { "POST", "/v1/me/mfa/code" },
    { "GET", "/v1/me/devices" },
    { "GET", "/v1/namespaces" },
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}" },
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/children" },
    { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/folders" },
    { "POST", "/v1/namespaces/{namespaceId}/folders" },
    { "PATCH", "/v1/namespaces/{namespaceId}/nodes/{nodeId}" },
    { "DELETE", "/v1/namespaces/{namespaceId}/nodes/{nodeId}" },
    { "POST", "/v1/namespaces/{namespaceId}/nodes/{nodeId}/restore" },
    { "GET", "/v1/namespaces/{namespaceId}/conflicts" },
    { "POST", "/v1/namespaces/{namespaceId}/conflicts/{conflictId}/resolve" },
    { "GET", "/v1/namespaces/{namespaceId}/changes/wait" },
    { "POST", "/v1/namespaces/{namespaceId}/blocks/missing" },
    { "POST", "/v1/namespaces/{namespaceId}/revisions" },
    { "GET", "/v1/namespaces/{namespaceId}/revisions/{revisionId}/manifest" },
    { "GET", "/v1/blocks/{namespaceId}/{hash}" },
    { "PUT", "/v1/blocks/{namespaceId}/{hash}" },
    { "GET", "/v1/organizations" },
    { "GET", "/v1/notifications" },
    { "GET", "/v1/notifications/unread" },
    { "POST", "/v1/notifications/{notificationId}/read" },
    { "POST", "/v1/notifications/read-all" },
    { "GET", "/v1/notifications/stream" },
    { "GET", "/v1/notification-preferences" },
    { "POST", "/v1/namespaces/{namespaceId}/archives" },
    { "GET", "/v1/organizations/{organizationId}/usage/me" },
    { "POST", "/v1/impersonation/end" },
};

// Gives nothing both for a file that cannot be opened and for text that is not JSON; the parse
// error is dropped, so callers check the result before they use it.
std::optional<Json> read_document(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    auto json = parse_json(std::string(std::istreambuf_iterator<char>(file), {}));
    return json ? std::optional<Json>(std::move(*json)) : std::nullopt;
}

// Holds two views of the same rows against each other: what the route table claims, and what
// requests sent to the service show. A row in the table that the server does not answer, or the
// reverse, makes the two differ.
class RouteCoverageTest : public ServiceTest {
protected:
    // The rows of `rows` a request reaches a route for; the others got "no such endpoint".
    std::vector<ApiRow> answered(std::vector<ApiRow> const& rows)
    {
        auto token = sign_in("coverage").access_token;
        std::vector<ApiRow> reached;
        // The sample ids name nothing and the bodies are "{}", so a refusal is a normal answer
        // here; whatever is not the unknown-endpoint answer counts as a route reached.
        for (auto const& row : rows) {
            // Sign-out would end the session the later rows are sent with.
            auto answer = send(row.method, sample_path(row.path), row.path == "/v1/auth/logout" ? "" : token,
                row.method == "GET" || row.method == "DELETE" ? std::nullopt : std::optional<std::string>("{}"));
            // Status 0 is no HTTP status; without this check such a row would count as reached
            // below.
            EXPECT_NE(answer.status, 0) << row.method << " " << row.path;
            // A handler may answer 404 as well, for an id it does not know, so the status alone
            // does not tell; the detail has to match the service's wording exactly.
            bool unknown = answer.status == 404 && answer.text("detail") == "no such endpoint";
            if (!unknown)
                reached.push_back(row);
        }
        return reached;
    }

    // First each of served_rows must be both in the document and in the table, so an endpoint
    // renamed or dropped on either side shows up. Then the table's claims about the document are
    // compared with the answers. Routes that the document lacks are not looked at.
    void expect_rows_served(std::vector<ApiRow> const& document)
    {
        for (auto const& row : served_rows) {
            EXPECT_NE(std::find(document.begin(), document.end(), row), document.end()) << "not in the document: " << row.method << " " << row.path;
            EXPECT_TRUE(served_by_route_table(row)) << "no route: " << row.method << " " << row.path;
        }
        // Built in document order, as answered() builds its result, so the two compare without
        // sorting.
        std::vector<ApiRow> claimed;
        for (auto const& row : document)
            if (served_by_route_table(row))
                claimed.push_back(row);
        // Every row the table claims is reached by a request, and nothing else is.
        EXPECT_EQ(answered(document), claimed);
    }
};

TEST_F(RouteCoverageTest, ASmallDocumentIsReadAndChecked)
{
    auto document = read_document(std::filesystem::path(DRIVE_SOURCE_DIR) / "devservice/testdata/api-document.json");
    ASSERT_TRUE(document);
    auto rows = document_rows(*document);
    ASSERT_TRUE(rows) << rows.error().to_string();
    std::vector<ApiRow> expected = { { "GET", "/v1/me" }, { "PATCH", "/v1/me" }, { "POST", "/v1/auth/login" },
        { "GET", "/v1/namespaces/{namespaceId}/nodes/{nodeId}" }, { "GET", "/v1/blocks/{namespaceId}/{hash}" },
        { "PUT", "/v1/blocks/{namespaceId}/{hash}" }, { "GET", "/v1/plans" } };
    // Sorted by path, then method, on both sides, so the comparison does not depend on the order
    // in which document_rows lists the operations.
    std::sort(expected.begin(), expected.end(), [](auto const& a, auto const& b) { return std::tie(a.path, a.method) < std::tie(b.path, b.method); });
    auto sorted = *rows;
    std::sort(sorted.begin(), sorted.end(), [](auto const& a, auto const& b) { return std::tie(a.path, a.method) < std::tie(b.path, b.method); });
    EXPECT_EQ(sorted, expected);

    std::vector<ApiRow> claimed;
    for (auto const& row : *rows)
        if (served_by_route_table(row))
            claimed.push_back(row);
    // The fixed number keeps the next comparison from passing on two empty lists: seven rows less
    // the two without a route leave five.
    EXPECT_EQ(claimed.size(), 5u);
    EXPECT_EQ(answered(*rows), claimed); // PATCH /v1/me and GET /v1/plans are not served yet

    // One input for each check of document_rows, in order: a top level that is no object, no
    // "paths", "paths" that is no object, a path item that is no object. All four are valid JSON,
    // which the unchecked dereference of parse_json needs.
    for (auto const* broken : { "[]", R"({"openapi":"3.1.0"})", R"({"paths":[]})", R"({"paths":{"/v1/me":[]}})" })
        EXPECT_FALSE(document_rows(*parse_json(broken))) << broken;
}

TEST_F(RouteCoverageTest, TheClientsDocumentIsServedWhereTheServiceSaysSo)
{
    auto path = std::filesystem::path(DRIVE_SOURCE_DIR) / "desktop/web/openapi/drive-api.json";
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "the web client's API document " << path << " is not there yet";
    auto document = read_document(path);
    // A missing file was skipped above, so an empty result here means the file could not be opened
    // or parsed.
    ASSERT_TRUE(document) << path << " is not JSON";
    auto rows = document_rows(*document);
    ASSERT_TRUE(rows) << rows.error().to_string();
    expect_rows_served(*rows);
}

TEST(RouteTable, TemplatesBecomeExactPatterns)
{
    EXPECT_EQ(path_pattern("/v1/namespaces/{namespaceId}/nodes/{nodeId}"), "/v1/namespaces/([^/]+)/nodes/([^/]+)");
    // Unescaped, the dot would match any character, and "/v1/aXb/1" would fit this template too.
    EXPECT_EQ(path_pattern("/v1/a.b/{x}"), "/v1/a\\.b/([^/]+)");
    EXPECT_EQ(path_placeholders("/v1/blocks/{namespaceId}/{hash}"), (std::vector<std::string_view> { "namespaceId", "hash" }));
    // One route per method and template: a second one would never be reached.
    auto routes = route_table();
    // j starts after i, so each pair is compared once and no route with itself.
    for (size_t i = 0; i < routes.size(); ++i)
        for (size_t j = i + 1; j < routes.size(); ++j)
            EXPECT_FALSE(routes[i].method == routes[j].method && routes[i].path == routes[j].path) << routes[i].path;
}

}
}
