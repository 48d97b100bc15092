// Self-update: verifying a 256 MiB package against `minisign -V` on the same file (goal: at
// least 0.8x its throughput); installing a package (extract, flush, version check, switch)
// against `tar --zstd -xf` plus `sync` of the same archive (goal: at most 1.5x its time); and the
// peak memory of downloading and verifying a 256 MiB package from a server in another process
// (goal: at most the package plus 32 MiB).
#include <benchmark/benchmark.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <sodium.h>
#include <cstring>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/paired_timing.h"
#include "bench/run_command.h"
#include "desktop/platform/self_install.h"
#include "desktop/updater/minisign.h"
#include "desktop/updater/updater_facility.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// Sets the updater's verification, installation and download against outside tools or a memory
// bound, using files generated in one folder per process. The signed package is built on first use
// and shared by the verify and download benchmarks, while the install benchmark builds its own
// archive. Verification and installation alternate with command-line tools through run_in_turn.
// The download benchmark instead forks a server, learns its port through a pipe and reads its own
// memory figures from /proc. Key, signature and package must belong together, so all three come
// from the same object.
constexpr size_t package_size = size_t(256) << 20;

fs::path bench_folder()
{
    // The lambda runs on the first call only, so later callers get the same path without making
    // the folder again.
    static fs::path const folder = [] {
        char const* base = std::getenv("DRIVE_BENCH_DIR");
        auto path = fs::path(base ? base : "/tmp") / ("updater-bench-" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return folder;
}

// Reads bytes unchanged. A file that cannot be opened gives an empty string, which callers meet
// later as a failed decode or check.
std::string read_file(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(fs::path const& path, std::string_view bytes, fs::perms mode = fs::perms(0644))
{
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the permissions are set.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    fs::permissions(path, mode);
}

// Pseudo-random words, with every fourth 64 KiB run repeated so that zstd finds something.
std::string generated_bytes(size_t size, uint64_t seed)
{
    // The same size and seed give the same bytes. Sizes used here are multiples of 8; a remainder
    // would stay zero.
    std::string bytes(size, '\0');
    uint64_t state = seed;
    for (size_t at = 0; at + 8 <= size; at += 8) {
        // at >> 16 is the number of the 64 KiB run. Run 3 starts at 196608 and copies from 131072,
        // the start of run 2.
        if ((at >> 16) % 4 == 3 && at >= 65536) {
            std::memcpy(bytes.data() + at, bytes.data() + at - 65536, 8);
            continue;
        }
        state += 0x9E3779B97F4A7C15;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        z ^= z >> 31;
        std::memcpy(bytes.data() + at, &z, 8);
    }
    return bytes;
}

// A minisign key pair and a 256 MiB package signed with it, made once, removed at exit.
class SignedPackage {
public:
    static SignedPackage& get()
    {
        static SignedPackage package;
        return package;
    }
    ~SignedPackage()
    {
        std::error_code ignored;
        // The constructor calls bench_folder() first, so its static path is finished earlier and
        // destroyed later than this object and can still be used here.
        fs::remove_all(bench_folder(), ignored);
    }
    fs::path file() const { return bench_folder() / "package.bin"; }
    fs::path public_key() const { return bench_folder() / "key.pub"; }
    std::string key_text() const
    {
        auto text = read_file(public_key());
        // The length from libsodium includes the closing zero, which is cut off again below. A
        // text of 100 bytes gives 137, then 136 characters.
        std::string encoded(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char const*>(text.data()), text.size(),
            sodium_base64_VARIANT_ORIGINAL);
        encoded.resize(encoded.size() - 1);
        return encoded;
    }
    std::string signature() const { return read_file(bench_folder() / "package.bin.minisig"); }

private:
    SignedPackage()
    {
        // The package has to be on disk before it is signed. Signing puts the .minisig file beside
        // it, where signature() reads it.
        write_file(file(), generated_bytes(package_size, 0x5eed));
        // -W makes a key without a password, so neither command stops to ask for one.
        if (!bench::run_quietly({ "minisign", "-G", "-W", "-p", public_key().string(), "-s", (bench_folder() / "key.sec").string() }, true)
            || !bench::run_quietly({ "minisign", "-S", "-s", (bench_folder() / "key.sec").string(), "-m", file().string() }, true))
            std::abort();
    }
};

void BM_VerifyPackage(benchmark::State& state)
{
    auto& package = SignedPackage::get();
    auto key = decode_update_key(package.key_text());
    auto signature = decode_minisign_signature(package.signature());
    if (!key || !signature)
        return state.SkipWithError("key or signature");
    std::string bytes = read_file(package.file()); // as the download holds it
    auto totals = bench::run_in_turn(
        state,
        [&] {
            // This side starts a process that reads the file itself, while the other checks bytes
            // already in memory.
            if (!bench::run_quietly({ "minisign", "-V", "-q", "-p", package.public_key().string(), "-m", package.file().string() }))
                std::abort();
        },
        [&] {
            if (!verify_minisign(*key, *signature, bytes))
                std::abort();
        });
    state.counters["minisign_MiB_s"] = double(package_size >> 20) * double(state.iterations()) / totals.baseline;
    // 256 MiB times 5 iterations is 1280 MiB; 2 s in total would give 640 MiB/s.
    state.counters["ours_MiB_s"] = double(package_size >> 20) * double(state.iterations()) / totals.subject;
    // Throughput is the inverse of time, so the baseline is on top: 1.8 s against 2.0 s gives 0.9.
    state.counters["throughput_ratio"] = totals.baseline / totals.subject; // goal >= 0.8
}
BENCHMARK(BM_VerifyPackage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_InstallPackage(benchmark::State& state)
{
    // A program package of a realistic shape: a 48 MiB program file and 300 small files.
    auto source = bench_folder() / "package-tree";
    write_file(source / "bin/tarvik-drive", "#!/bin/sh\necho \"Tarvik Drive $BENCH_VERSION\"\n", fs::perms(0755));
    write_file(source / "lib/tarvik-drive/program.bin", generated_bytes(48 << 20, 7));
    // The sizes rise from 4096 to 63896 bytes, and each file has its own seed, so the contents
    // differ.
    for (int i = 0; i < 300; ++i)
        write_file(source / ("share/tarvik-drive/assets/asset-" + std::to_string(i)), generated_bytes(size_t(4096 + 200 * i), uint64_t(i)));
    auto archive = bench_folder() / "package.tar.zst";
    if (!bench::run_quietly({ "tar", "--zstd", "-cf", archive.string(), "-C", source.string(), "." }))
        return state.SkipWithError("tar could not build the archive");
    std::string package = read_file(archive);

    auto root = bench_folder() / "install" / "tarvik-drive";
    // Version 0.0.0 and the link to it form an existing installation, so even the first round
    // switches from one version to another.
    write_file(root / "versions/0.0.0/bin/tarvik-drive", "#!/bin/sh\n", fs::perms(0755));
    // The target is relative, so it is resolved from the folder that holds the link.
    fs::create_directory_symlink("versions/0.0.0", root / "current");
    SelfInstall install(root, root / "versions/0.0.0/bin/tarvik-drive");
    auto plain = bench_folder() / "plain";
    int round = 0;
    auto totals = bench::run_in_turn(
        state,
        [&] {
            std::error_code ignored;
            // The old tree goes first, so tar creates each file anew in every round.
            fs::remove_all(plain, ignored);
            fs::create_directories(plain);
            // tar leaves its data in the page cache; sync is added because the install flushes
            // what it writes.
            if (!bench::run_quietly({ "tar", "--zstd", "-xf", archive.string(), "-C", plain.string() }) || !bench::run_quietly({ "sync" }))
                std::abort();
        },
        [&] {
            // The install's version check runs the package's program, which prints this.
            auto version = "1.0." + std::to_string(round++);
            ::setenv("BENCH_VERSION", version.c_str(), 1);
            auto installed = install.install(package, version);
            if (!installed) {
                std::fprintf(stderr, "%s\n", installed.error().to_string().c_str());
                std::abort();
            }
        });
    state.counters["time_ratio"] = totals.subject / totals.baseline; // goal <= 1.5
    state.counters["archive_MiB"] = double(package.size()) / double(1 << 20);
}
BENCHMARK(BM_InstallPackage)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Finds the line that starts with field and reads the number after it. "VmRSS:  2048 kB" gives
// 2048, as atoll skips the blanks and stops at the unit. A field that is not there gives -1.
int64_t status_kib(char const* field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + std::strlen(field));
    }
    return -1;
}

void BM_DownloadPeakMemory(benchmark::State& state)
{
    // The package is made before the fork, so parent and child use the same file.
    auto& package = SignedPackage::get();
    for (char const* name : { "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY" })
        unsetenv(name);
    // The server runs in a process of its own, reading the file from disk, so only the download
    // counts against this process.
    int ready[2];
    if (::pipe(ready) != 0)
        return state.SkipWithError("pipe");
    pid_t server = ::fork();
    // The child stays in this branch and leaves through _exit, which skips static destructors. A
    // normal exit would delete the bench folder while the parent still needs it.
    if (server == 0) {
        ::close(ready[0]);
        httplib::Server http;
        auto path = package.file().string();
        http.Get("/package", [path](httplib::Request const&, httplib::Response& response) {
            response.set_content_provider(package_size, "application/octet-stream", [path](size_t offset, size_t length, httplib::DataSink& sink) {
                std::ifstream in(path, std::ios::binary);
                in.seekg(std::streamoff(offset));
                // httplib calls the provider again until the full size is sent. At most 1 MiB goes
                // out per call, so the whole package takes at least 256 calls.
                std::string chunk(std::min<size_t>(length, 1 << 20), '\0');
                in.read(chunk.data(), std::streamsize(chunk.size()));
                return sink.write(chunk.data(), size_t(in.gcount()));
            });
        });
        int port = http.bind_to_any_port("127.0.0.1");
        if (::write(ready[1], &port, sizeof port) != sizeof port)
            ::_exit(1);
        http.listen_after_bind();
        ::_exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    // Blocks until the child has bound its port. The parent has closed its own write end, so a
    // child that dies early ends the read with 0 bytes instead of a hang.
    if (::read(ready[0], &port, sizeof port) != sizeof port)
        return state.SkipWithError("server");
    ::close(ready[0]);

    UpdaterFacility::Builder builder;
    builder.public_key(package.key_text());
    auto facility = std::move(builder).build();
    if (!facility)
        return state.SkipWithError(facility.error().to_string().c_str());
    UpdateRelease release;
    release.version = "2.0.0";
    release.package_url = "http://127.0.0.1:" + std::to_string(port) + "/package";
    release.signature = package.signature();

    int64_t worst_extra_kib = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak to the present size
        // Taken after the reset and before the download, so memory already in use is not charged
        // to it.
        int64_t before = status_kib("VmRSS:");
        auto bytes = facility->download(release);
        int64_t peak = status_kib("VmHWM:");
        if (!bytes || bytes->size() != package_size)
            return state.SkipWithError("download failed");
        // Package size in KiB is 262144. A start of 20000 and a peak of 290000 leave 7856 KiB
        // extra, about 7.7 MiB. The largest value of all iterations is kept.
        worst_extra_kib = std::max(worst_extra_kib, peak - before - int64_t(package_size >> 10));
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    state.counters["package_MiB"] = double(package_size >> 20);
    state.counters["extra_peak_MiB"] = double(worst_extra_kib) / 1024.0; // goal <= 32
}
BENCHMARK(BM_DownloadPeakMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}
}
