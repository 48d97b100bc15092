#pragma once

// One development service per test, reached through the project's own API client over the
// desktop transport on loopback.

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/api/api_client.h"
#include "core/api/desktop_transport.h"
#include "core/util/content_hash.h"
#include "core/util/uuid.h"
#include "devservice/dev_service_fixture.h"
#include "tests/integration/session_tokens.h"

namespace drive::testing {

// The value of a call the test cannot go on without; a failure is reported with the error's text
// and ends the test.
template<typename T>
T must(Result<T> result, char const* what)
{
    if (!result) {
        ADD_FAILURE() << what << ": " << result.error().to_string();
        throw std::runtime_error(what);
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// One signed-in device with its own client.
struct Device {
    dev::DevSession session;
    std::shared_ptr<SessionTokens> tokens;
    std::shared_ptr<ApiClient> client;
    Uuid personal; // the user's personal drive, also the id of its root folder
};

// The kind of a failed call and, for Http, its status and code.
inline std::string describe(CoreError const& error)
{
    if (auto const* http = error.http_error())
        return "Http " + std::to_string(http->status) + " " + http->code;
    return std::string(kind_name(error.kind())) + " " + error.message();
}

template<typename T>
std::string outcome(Result<T> const& result)
{
    return result ? std::string("success") : describe(result.error());
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = dev::DevServiceFixture::start();
        ASSERT_TRUE(started.has_value()) << started.error().to_string();
        m_service = std::move(*started);
        auto transport = api_client(transport_settings());
        ASSERT_TRUE(transport.has_value()) << transport.error().to_string();
        m_transport = std::make_shared<DesktopTransport>(std::move(*transport));
    }

    static TransportSettings transport_settings()
    {
        TransportSettings settings;
        settings.client.connect_timeout = std::chrono::seconds(5);
        settings.block_read_timeout = std::chrono::seconds(10);
        return settings;
    }

    dev::DevServiceFixture& service() { return *m_service; }
    std::string const& base() const { return m_service->base_url(); }
    std::shared_ptr<DesktopTransport> const& transport() const { return m_transport; }

    // Signs `user` in on a new device and builds that device's client over `transport`
    // (the shared one when none is given).
    Device sign_in(std::string const& user, std::shared_ptr<HttpTransport> transport = nullptr)
    {
        if (!transport)
            transport = m_transport;
        Device device;
        device.session = must(m_service->sign_in(user), "sign in");
        device.personal = must(m_service->personal_namespace(user), "personal drive");
        device.tokens = std::make_shared<SessionTokens>(transport, base(), device.session.access_token,
            device.session.refresh_token);
        device.client = ApiClient::create(base(), transport, device.tokens);
        return device;
    }

    RemoteNode make_folder(ApiClient const& client, Uuid ns, Uuid parent, std::string name)
    {
        return must(client.create_folder(ns, ApiCreateFolder { new_id(), parent, std::move(name) }), "create folder");
    }

    // The position of the drive's change feed now.
    int64_t head(ApiClient const& client, Uuid ns) { return must(client.list_snapshot(ns, std::nullopt, 1), "snapshot").cursor; }

    // Waits until `count` long polls are parked on the drive (bounded, so a broken service fails
    // the test instead of hanging it).
    void await_waiting_polls(Uuid ns, int64_t count)
    {
        for (int round = 0; round < 1000; ++round) {
            if (m_service->waiting_polls(ns).value_or(-1) >= count)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "no long poll parked on the drive";
    }

private:
    std::unique_ptr<dev::DevServiceFixture> m_service;
    std::shared_ptr<DesktopTransport> m_transport;
};

// Content cut into blocks the way an upload sends it: the distinct blocks for the query, every
// block in order for the commit.
struct Content {
    std::vector<std::string> blocks;

    std::string joined() const
    {
        std::string all;
        for (auto const& block : blocks)
            all += block;
        return all;
    }
    std::vector<ApiBlockRef> distinct() const
    {
        std::vector<ApiBlockRef> refs;
        for (auto const& block : blocks) {
            auto hash = blake3_of(block);
            bool seen = false;
            for (auto const& ref : refs)
                seen = seen || ref.hash == hash;
            if (!seen)
                refs.push_back(ApiBlockRef { hash, uint32_t(block.size()) });
        }
        return refs;
    }
    std::string const* block(ContentHash const& hash) const
    {
        for (auto const& block : blocks)
            if (blake3_of(block) == hash)
                return &block;
        return nullptr;
    }
    ApiCommitRevision commit(Uuid upload_session, Uuid node, Uuid parent, std::string name,
        std::optional<Uuid> base_revision) const
    {
        ApiCommitRevision commit;
        commit.revision_id = new_id();
        commit.upload_session_id = upload_session;
        commit.node_id = node;
        commit.parent_id = parent;
        commit.mime_type = std::string(mime_type_for(name));
        commit.name = std::move(name);
        commit.base_revision_id = base_revision;
        auto all = joined();
        commit.size = all.size();
        commit.content_hash = blake3_of(all);
        for (auto const& block : blocks)
            commit.blocks.push_back(blake3_of(block));
        return commit;
    }
};

}
