/*
 * Each test gets its own service: SetUp() starts it and reads the port out of its URL, and
 * TearDown() stops it before deleting its data. sign_in(), make_folder() and head() go through
 * send(), which turns one HTTP exchange into an Answer. The Session from sign_in() carries the
 * access token and ids that later requests need. restart() replaces the server but keeps the
 * folder, so a port or URL read earlier must be read again.
 */
#pragma once

// Test helpers: a DevServer in this process on a free loopback port with a fresh data folder,
// and a small HTTP client that speaks to it over real sockets.

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <httplib.h>
#include <memory>
#include <optional>
#include <string>

#include "core/util/json.h"
#include "core/util/uuid.h"
#include "devservice/server.h"

namespace drive::dev::test {

// Reading is forgiving: a body that does not parse becomes a null Json, and a field that is absent
// or not a string becomes "", so a wrong answer shows up as a failed comparison.
struct Answer {
    int status = 0;   // 0: no complete answer
    std::string body;

    Json json() const
    {
        auto value = parse_json(body);
        return value ? *value : Json();
    }
    std::string code() const
    {
        auto value = json();
        return value.is_object() && value.contains("code") && value["code"].is_string() ? value["code"].get<std::string>() : "";
    }
    std::string text(char const* key) const
    {
        auto value = json();
        return value.is_object() && value.contains(key) && value[key].is_string() ? value[key].get<std::string>() : "";
    }
};

struct Session {
    std::string access_token;
    std::string refresh_token;
    std::string user_id;
    std::string device_id;
    std::string personal; // the personal drive's namespace id
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the six X in place, so it needs a writable buffer of our own.
        auto pattern = (std::filesystem::temp_directory_path() / "devservice-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
        auto server = DevServer::start({ "127.0.0.1", 0 }, m_folder);
        ASSERT_TRUE(server.has_value()) << server.error().to_string();
        m_server = std::move(*server);
        auto const& url = m_server->url();
        // The last colon, not the one after the scheme, stands before the port: a URL ending in
        // ":40123" gives 40123.
        m_port = std::atoi(url.c_str() + url.rfind(':') + 1);
    }

    // Stops the service and starts it again on the same data folder (on a new port).
    void restart()
    {
        // The old server has to be gone before a new one opens the same folder.
        m_server.reset();
        auto server = DevServer::start({ "127.0.0.1", 0 }, m_folder);
        ASSERT_TRUE(server.has_value()) << server.error().to_string();
        m_server = std::move(*server);
        auto const& url = m_server->url();
        m_port = std::atoi(url.c_str() + url.rfind(':') + 1);
    }

    void TearDown() override
    {
        m_server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Opens a new client for each call, so several threads may call it at once. GET and DELETE
    // drop the body, and a method not named below is sent as DELETE.
    Answer send(std::string const& method, std::string const& path, std::string const& token = "",
        std::optional<std::string> const& body = std::nullopt)
    {
        httplib::Client client("127.0.0.1", m_port);
        // A long poll sends nothing while it waits; one that stays silent for longer than this
        // ends as status 0.
        client.set_read_timeout(std::chrono::seconds(120));
        httplib::Headers headers;
        if (!token.empty())
            headers.emplace("Authorization", "Bearer " + token);
        std::string content = body.value_or("");
        auto type = method == "PUT" ? "application/octet-stream" : "application/json";
        auto result = method == "GET" ? client.Get(path, headers)
            : method == "POST"        ? client.Post(path, headers, content, type)
            : method == "PUT"         ? client.Put(path, headers, content, type)
            : method == "PATCH"       ? client.Patch(path, headers, content, type)
                                      : client.Delete(path, headers);
        if (!result)
            return {};
        return { result->status, result->body };
    }

    // The user name goes into the JSON and the path unescaped, so it must be a plain word such as
    // "alice". The check is an EXPECT because ASSERT needs a function that returns void.
    Session sign_in(std::string const& user)
    {
        auto answer = send("POST", "/v1/dev/sign-in", "", "{\"user\":\"" + user + "\"}");
        EXPECT_EQ(answer.status, 200) << answer.body;
        Session session;
        auto json = answer.json();
        session.access_token = json.value("accessToken", "");
        session.refresh_token = json.value("refreshToken", "");
        session.device_id = json.value("deviceId", "");
        session.user_id = json.contains("user") ? json["user"].value("id", "") : "";
        session.personal = send("GET", "/v1/dev/users/" + user).text("personalNamespaceId");
        return session;
    }

    // Creates a folder and returns its node record.
    Json make_folder(Session const& session, std::string const& ns, std::string const& parent, std::string const& name)
    {
        auto id = new_id().to_string();
        auto answer = send("POST", "/v1/namespaces/" + ns + "/folders", session.access_token,
            "{\"id\":\"" + id + "\",\"parentId\":\"" + parent + "\",\"name\":\"" + name + "\"}");
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.json();
    }

    // Asks for the smallest page because only its cursor matters: the number of the latest change,
    // after which a changes request can go on. -1 means the answer had no cursor.
    int64_t head(Session const& session, std::string const& ns)
    {
        return send("GET", "/v1/namespaces/" + ns + "/snapshot?limit=1", session.access_token).json().value("cursor", int64_t(-1));
    }

    std::string const& url() const { return m_server->url(); }
    int port() const { return m_port; }
    std::filesystem::path const& data_folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
    std::unique_ptr<DevServer> m_server;
    int m_port = 0;
};

}
