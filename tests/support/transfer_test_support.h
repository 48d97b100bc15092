#pragma once

// Transfers against the development service over real HTTP, with a temporary drive folder and a
// transport that counts block traffic and can damage or re-sign it.

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <random>
#include <string>

#include "core/manifest/block_sizes.h"
#include "core/executor/download.h"
#include "core/executor/local_ops.h"
#include "core/executor/upload.h"
#include "tests/integration/integration_fixture.h"

namespace drive::testing {

class CountingTransport final : public HttpTransport {
public:
    explicit CountingTransport(std::shared_ptr<HttpTransport> inner)
        : m_inner(std::move(inner))
    {
    }

    Result<ApiResponse> send(ApiRequest request) override
    {
        bool block = request.url.find("/v1/blocks/") != std::string::npos;
        ++requests;
        if (block && request.method == HttpMethod::Put) {
            ++block_puts;
            {
                std::lock_guard lock(m_lock);
                m_puts.emplace_back(std::this_thread::get_id(), request.url.substr(request.url.rfind('/') + 1));
            }
            if (spoil_grant)
                for (auto& [name, value] : request.headers)
                    if (name == "Authorization")
                        value = "Bearer spent";
        }
        bool plan = request.url.ends_with("/blocks/missing");
        bool manifest = request.url.ends_with("/manifest") || request.url.find("/manifest?") != std::string::npos;
        auto response = m_inner->send(std::move(request));
        if (manifest && rewrite_manifest && response && response->status == 200) {
            auto value = parse_json(response->body);
            if (value) {
                rewrite_manifest(*value);
                response->body = value->dump();
            }
        }
        if (plan && after_plan)
            after_plan();
        if (block && response && response->status == 200 && !response->body.empty()) {
            ++block_gets;
            if (corrupt_blocks)
                response->body[response->body.size() / 2] ^= 0x20;
            if (after_block_get)
                after_block_get();
        }
        return response;
    }

    std::atomic<int> requests { 0 };
    std::atomic<int> block_puts { 0 };
    std::atomic<int> block_gets { 0 };
    std::atomic<bool> corrupt_blocks { false };
    std::atomic<bool> spoil_grant { false };
    // Runs on the fetching worker after each block arrives; set while no transfer runs.
    std::function<void()> after_block_get;
    // Runs after each missing-blocks answer arrived.
    std::function<void()> after_plan;
    // Alters each manifest the service sends, as a broken or hostile service might; set while
    // no transfer runs.
    std::function<void(Json&)> rewrite_manifest;

    // (sending thread, digest in hex) of every block upload, in the order they were sent.
    std::vector<std::pair<std::thread::id, std::string>> puts() const
    {
        std::lock_guard lock(m_lock);
        return m_puts;
    }

private:
    std::shared_ptr<HttpTransport> m_inner;
    mutable std::mutex m_lock;
    std::vector<std::pair<std::thread::id, std::string>> m_puts; // guarded by m_lock
};

class TransferTest : public IntegrationTest {
protected:
    void SetUp() override
    {
        IntegrationTest::SetUp();
        if (HasFatalFailure())
            return;
        auto pattern = (std::filesystem::temp_directory_path() / "executor-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_root.path = pattern;
        // Small blocks keep many-block files small.
        m_root.chunk_min = 64;
        m_root.chunk_avg = 256;
        m_root.chunk_max = 1024;
        counting = std::make_shared<CountingTransport>(transport());
        device = sign_in("alice", counting);
        ns = device.personal;
    }

    void TearDown() override
    {
        std::error_code ignored;
        if (!m_root.path.empty())
            std::filesystem::remove_all(m_root.path, ignored);
    }

    // From now on the root keeps the manifests its scans read, of files of at least `min_size`
    // bytes, as a runner's root does.
    void keep_manifests(uint64_t min_size) { m_root.manifests = std::make_shared<ManifestCache>(min_size); }

    // The block sizes a real drive uses, for a test that needs a file of many megabytes.
    void use_full_size_blocks()
    {
        m_root.chunk_min = chunk_min_size;
        m_root.chunk_avg = chunk_avg_size;
        m_root.chunk_max = chunk_max_size;
    }

    ExecContext context() const { return ExecContext { *device.client, m_root, ns, 4, accounting, registry }; }
    LocalRoot const& root() const { return m_root; }
    std::filesystem::path disk(std::string const& relative) const { return std::filesystem::path(m_root.path) / relative; }

    void write(std::string const& relative, std::string const& bytes) const
    {
        std::filesystem::create_directories(disk(relative).parent_path());
        std::ofstream(disk(relative), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string read(std::string const& relative) const
    {
        std::ifstream in(disk(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Names in the drive folder's top level.
    std::vector<std::string> top_names() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_root.path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static std::string random_bytes(size_t size, uint32_t seed)
    {
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (auto& byte : bytes)
            byte = char(generator() & 0xff);
        return bytes;
    }

    // A node for the file at `relative` as a scan would record it.
    NodeState scanned(std::string const& relative, std::optional<Uuid> id = std::nullopt)
    {
        NodeState node;
        node.id = id.value_or(new_id());
        node.parent_id = ns;
        node.name = relative.substr(relative.rfind('/') + 1);
        node.content_hash = must(hash_local_file(m_root, relative), "hash").content_hash;
        return node;
    }

    // Uploads the file at `relative` as a new node under the drive's root.
    TransferResult<RemoteNode> upload_new(std::string const& relative, NodeState const& node, Uuid op = new_id())
    {
        return execute_upload(context(), UploadRequest { op, relative, node, ns, std::nullopt, std::nullopt });
    }

    std::shared_ptr<CountingTransport> counting;
    Device device;
    Uuid ns;
    std::shared_ptr<CacheAccounting> accounting;
    std::shared_ptr<TransferRegistry> registry;

private:
    LocalRoot m_root;
};

// The stop a transfer ended with, as text: "deferred <message> rescan|norescan", "refresh <id>
// put|delete", or "failed <kind> <message>".
inline std::string describe_stop(TransferStop const& stopped)
{
    if (auto const* deferred = std::get_if<Deferred>(&stopped))
        return "deferred " + deferred->message + (deferred->rescan ? " rescan" : " norescan");
    if (auto const* refresh = std::get_if<RemoteRefresh>(&stopped))
        return "refresh " + refresh->id.to_string() + (refresh->node ? " put" : " delete");
    return "failed " + describe(std::get<CoreError>(stopped));
}

template<typename T>
std::string describe_result(TransferResult<T> const& result)
{
    return result ? std::string("success") : describe_stop(result.error());
}

}
