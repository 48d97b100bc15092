// The development service's own cost per file, so that the sync benchmarks that use it measure
// the client and not the service.
//
// BM_ServiceSmallFiles: four clients upload small files (1-64 KiB) through the `devservice`
// program the way a drive does (ask which blocks are missing, put the block, commit the
// revision), then fetch each back (manifest, block). Baseline: the same requests, same bodies,
// same clients, against a plain HTTP server on loopback that only reads each request and answers
// with a fixed body: the floor any service on this HTTP library has. Reported: files/s both ways,
// the program's CPU time per file, and its time as a multiple of the plain server's
// (`upload_vs_plain_http`, `download_vs_plain_http`). The downloads repeat in pairs that alternate
// which server goes first (DRIVE_BENCH_PAIRS, default 3).
// DRIVE_BENCH_SERVICE_FILES sets the number of files (default 4000).

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/paired_timing.h"
#include "core/util/content_hash.h"
#include "core/util/json.h"
#include "core/util/uuid.h"
#include "devservice/dev_service_fixture.h"

namespace {

constexpr int client_count = 4;

size_t setting(char const* name, size_t fallback)
{
    char const* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    auto value = std::strtoull(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? size_t(value) : fallback;
}

struct File {
    std::string bytes;
    std::string hash;
    std::string node;
    std::string revision;
};

std::vector<File> make_files(size_t count)
{
    std::vector<File> files(count);
    uint64_t state = 0x9e3779b97f4a7c15;
    for (size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005 + 1442695040888963407;
        size_t size = 1024 + size_t(state >> 33) % (63 * 1024);
        auto& file = files[i];
        file.bytes.resize(size);
        for (size_t j = 0; j < size; j += 8) {
            state = state * 6364136223846793005 + 1442695040888963407;
            for (size_t k = 0; k < 8 && j + k < size; ++k)
                file.bytes[j + k] = char(state >> (8 * k));
        }
        file.hash = drive::blake3_of(file.bytes).to_hex();
        file.node = drive::new_id().to_string();
        file.revision = drive::new_id().to_string();
    }
    return files;
}

// One drive's worth of requests against `host:port`; every status is checked, so a plain server
// and the real one are held to the same sequence.
struct Target {
    std::string host;
    int port = 0;
    std::string access_token;
    std::string ns;
};

bool upload(httplib::Client& client, Target const& target, File const& file)
{
    httplib::Headers api { { "Authorization", "Bearer " + target.access_token } };
    auto base = "/v1/namespaces/" + target.ns;
    auto plan = client.Post(base + "/blocks/missing", api,
        R"({"blocks":[{"hash":")" + file.hash + R"(","size":)" + std::to_string(file.bytes.size()) + "}]}",
        "application/json");
    if (!plan || plan->status != 200)
        return false;
    auto json = drive::parse_json(plan->body);
    if (!json || !json->is_object())
        return false;
    auto session = json->value("uploadSessionId", "");
    auto token = json->value("transferToken", "");
    auto put = client.Put("/v1/blocks/" + target.ns + "/" + file.hash, { { "Authorization", "Bearer " + token } }, file.bytes,
        "application/octet-stream");
    if (!put || put->status != 201)
        return false;
    auto commit = client.Post(base + "/revisions", api,
        R"({"revisionId":")" + file.revision + R"(","uploadSessionId":")" + session + R"(","nodeId":")" + file.node
            + R"(","parentId":")" + target.ns + R"(","name":")" + file.node + R"(.bin","baseRevisionId":null,"size":)"
            + std::to_string(file.bytes.size()) + R"(,"contentHash":")" + file.hash
            + R"(","mimeType":"application/octet-stream","blocks":[")" + file.hash + R"("]})",
        "application/json");
    return commit && commit->status == 201;
}

bool download(httplib::Client& client, Target const& target, File const& file)
{
    httplib::Headers api { { "Authorization", "Bearer " + target.access_token } };
    auto manifest = client.Get("/v1/namespaces/" + target.ns + "/revisions/" + file.revision + "/manifest?nodeId=" + file.node, api);
    if (!manifest || manifest->status != 200)
        return false;
    auto json = drive::parse_json(manifest->body);
    if (!json || !json->is_object())
        return false;
    auto block = client.Get("/v1/blocks/" + target.ns + "/" + file.hash,
        { { "Authorization", "Bearer " + json->value("transferToken", "") } });
    return block && block->status == 200 && block->body.size() == file.bytes.size();
}

// Runs `step` over every file on `client_count` threads, each with its own kept-alive
// connection to `target`; false when any step failed.
bool run_clients(Target const& target, std::vector<File> const& files, bool (*step)(httplib::Client&, Target const&, File const&))
{
    std::atomic<size_t> next { 0 };
    std::atomic<bool> ok { true };
    std::vector<std::thread> threads;
    for (int i = 0; i < client_count; ++i) {
        threads.emplace_back([&] {
            httplib::Client client(target.host, target.port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            for (size_t index; (index = next.fetch_add(1)) < files.size();) {
                if (!step(client, target, files[index]))
                    ok = false;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    return ok;
}

// Answers each request with what the service would send back, without doing anything.
class PlainServer {
public:
    PlainServer()
    {
        std::string const grant = R"({"uploadSessionId":")" + drive::new_id().to_string()
            + R"(","missing":[],"transferToken":"tt_plain","gatewayUrl":"http://127.0.0.1"})";
        m_server.Post(R"(/v1/namespaces/[^/]+/blocks/missing)",
            [grant](httplib::Request const&, httplib::Response& response) { response.set_content(grant, "application/json"); });
        m_server.Put(R"(/v1/blocks/[^/]+/[^/]+)", [](httplib::Request const&, httplib::Response& response) { response.status = 201; });
        m_server.Post(R"(/v1/namespaces/[^/]+/revisions)", [](httplib::Request const& request, httplib::Response& response) {
            response.status = 201;
            response.set_content(request.body, "application/json");
        });
        m_server.Get(R"(/v1/namespaces/[^/]+/revisions/[^/]+/manifest)", [grant](httplib::Request const&, httplib::Response& response) {
            response.set_content(grant, "application/json");
        });
        m_server.Get(R"(/v1/blocks/[^/]+/([0-9a-f]+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto found = m_blocks.find(request.matches[1].str());
            if (found == m_blocks.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/octet-stream");
        });
        m_server.set_tcp_nodelay(true);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PlainServer()
    {
        m_server.stop();
        m_thread.join();
    }
    // The download answers: set before the clients start, read only afterwards.
    void serve(std::vector<File> const& files)
    {
        for (auto const& file : files)
            m_blocks[file.hash] = file.bytes;
    }
    int port() const { return m_port; }

private:
    httplib::Server m_server;
    std::unordered_map<std::string, std::string> m_blocks;
    std::thread m_thread;
    int m_port = 0;
};

void BM_ServiceSmallFiles(benchmark::State& state)
{
    size_t const count = setting("DRIVE_BENCH_SERVICE_FILES", 4000);
    auto files = make_files(count);
    auto started = drive::dev::DevServiceFixture::start();
    if (!started) {
        state.SkipWithError(started.error().to_string().c_str());
        return;
    }
    auto& service = **started;
    auto session = service.sign_in("bench", 24 * 3600);
    auto ns = service.personal_namespace("bench");
    if (!session || !ns) {
        state.SkipWithError("cannot sign in to the development service");
        return;
    }
    Target real { service.host(), service.port(), session->access_token, ns->to_string() };
    PlainServer plain_server;
    plain_server.serve(files);
    Target plain { "127.0.0.1", plain_server.port(), "plain", ns->to_string() };

    bool ok = true;
    double cpu_before = drive::bench::process_cpu_seconds(service.pid());
    auto up = drive::bench::run_in_turn(
        state, [&] { ok = run_clients(plain, files, upload) && ok; },
        [&] { ok = run_clients(real, files, upload) && ok; });
    double upload_cpu = drive::bench::process_cpu_seconds(service.pid()) - cpu_before;
    cpu_before = drive::bench::process_cpu_seconds(service.pid());
    // Fetching the files back changes nothing, so it repeats in alternated pairs.
    drive::bench::PairedSeconds down;
    for (size_t pair = 0; pair < drive::bench::pair_count(); ++pair) {
        auto [plain_seconds, real_seconds] = drive::bench::run_pair(
            pair, [&] { return drive::bench::seconds_of([&] { ok = run_clients(plain, files, download) && ok; }); },
            [&] { return drive::bench::seconds_of([&] { ok = run_clients(real, files, download) && ok; }); });
        down.add(plain_seconds, real_seconds);
    }
    double plain_down = down.baseline / double(down.pairs());
    double real_down = down.subject / double(down.pairs());
    double download_cpu = (drive::bench::process_cpu_seconds(service.pid()) - cpu_before) / double(down.pairs());
    if (!ok) {
        state.SkipWithError("a request was refused");
        return;
    }
    double const n = double(count);
    state.counters["upload_files_per_s"] = n / up.subject;
    state.counters["plain_upload_files_per_s"] = n / up.baseline;
    state.counters["upload_vs_plain_http"] = up.subject / up.baseline;
    state.counters["service_cpu_ms_per_file_up"] = upload_cpu * 1000 / n;
    state.counters["download_files_per_s"] = n / real_down;
    state.counters["plain_download_files_per_s"] = n / plain_down;
    state.counters["download_vs_plain_http"] = real_down / plain_down;
    state.counters["service_cpu_ms_per_file_down"] = download_cpu * 1000 / n;
    drive::bench::report_ratio(state, "service-download-time-vs-plain-http", down.time_ratios());
}

BENCHMARK(BM_ServiceSmallFiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}
