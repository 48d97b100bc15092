// drop_read in the real window: the desktop host with WebKitGTK on a display of the benchmark's
// own (Xvfb), a page that takes a dropped file and reads it through drop_read. The bytes are held
// twice on purpose: by our process (the file read whole, the answer) and by the web view's web
// process (the page's Uint8Array). Goal: our process's peak resident size grows by at most the
// file's size plus 64 MiB (counter our_over_file_mib ≤ 64). The web process's growth is reported
// beside it (web_over_file_mib), and the largest growth of any other process the window started
// (other_growth_mib); our_kept_mib is what our process still holds after the page has it all. Every growth is the peak after the read against the resident size at a mark
// the page sets just before it, in the same run. Arguments: the file's MiB and the bytes per
// answer part in KiB (the host's default is 4096).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tests/support/desktop_session.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The byte at `index` is index % 251, as the page checks.
bool write_pattern_file(fs::path const& path, size_t size)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // 251 × 4096 bytes: a whole number of pattern periods, so every block continues the last.
    std::string block(251 * 4096, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i % 251);
    size_t written = 0;
    bool ok = true;
    while (ok && written < size) {
        size_t count = std::min(block.size(), size - written);
        ok = ::write(fd, block.data(), count) == ssize_t(count);
        written += count;
    }
    return ::close(fd) == 0 && ok;
}

double load_average()
{
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

struct ProcessMemory {
    std::string name;
    double resident_mib = 0;
    double peak_mib = 0;
    double resident_after_mib = 0;
    bool reset = false;
};

void BM_DropReadInTheWindow(benchmark::State& state)
{
    size_t const file_mib = size_t(state.range(0));
    size_t const part_bytes = size_t(state.range(1)) << 10;
    std::unique_ptr<test::DesktopSession> session;
    try {
        session = std::make_unique<test::DesktopSession>();
    } catch (std::exception const& error) {
        state.SkipWithError((std::string("no display: ") + error.what()).c_str());
        return;
    }
    auto file = session->folder() / "dropped.bin";
    if (!write_pattern_file(file, file_mib << 20)) {
        state.SkipWithError("the file could not be written");
        return;
    }
    std::vector<ProcessMemory> processes;
    double load_before = load_average();
    for (auto _ : state) {
        test::ChildProcess program({ DRIVE_WINDOW_DROP_PROGRAM, (session->folder() / "app-data").string(), file.string(), std::to_string(part_bytes) },
            session->environment());
        auto read = program.wait_line("read ", 600s);
        auto status = program.wait_exit(60s);
        if (!read || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            auto failure = program.wait_line("failure", 0ms);
            state.SkipWithError(("the window did not read the file: " + failure.value_or("no answer")).c_str());
            return;
        }
        std::istringstream fields(read->substr(5));
        size_t length = 0;
        int intact = 0;
        fields >> length >> intact;
        if (length != file_mib << 20 || intact != 1) {
            state.SkipWithError(("the page got the wrong bytes: " + *read).c_str());
            return;
        }
        processes.clear();
        for (auto const& line : program.lines()) {
            if (!line.starts_with("memory "))
                continue;
            std::istringstream parts(line.substr(7));
            pid_t pid = 0;
            ProcessMemory memory;
            long resident_kib = 0, peak_kib = 0, after_kib = 0;
            int reset = 0;
            parts >> pid >> memory.name >> resident_kib >> peak_kib >> reset >> after_kib;
            memory.resident_after_mib = double(after_kib) / 1024;
            memory.resident_mib = double(resident_kib) / 1024;
            memory.peak_mib = double(peak_kib) / 1024;
            memory.reset = reset == 1;
            processes.push_back(memory);
        }
    }
    if (processes.empty()) {
        state.SkipWithError("no memory figures");
        return;
    }
    // The first process is ours; the web process carries the page.
    double const file_size_mib = double(file_mib);
    ProcessMemory const& ours = processes.front();
    double web_growth = 0, other_growth = 0;
    bool all_reset = true;
    for (size_t i = 0; i < processes.size(); ++i) {
        double growth = processes[i].peak_mib - processes[i].resident_mib;
        all_reset = all_reset && processes[i].reset;
        if (i == 0)
            continue;
        if (processes[i].name.starts_with("WebKitWebProces"))
            web_growth = std::max(web_growth, growth);
        else
            other_growth = std::max(other_growth, growth);
    }
    double our_growth = ours.peak_mib - ours.resident_mib;
    state.counters["file_mib"] = file_size_mib;
    state.counters["our_growth_mib"] = our_growth;
    state.counters["our_over_file_mib"] = our_growth - file_size_mib;
    // What our process still holds once the page has the whole answer (near 0: nothing kept).
    state.counters["our_kept_mib"] = ours.resident_after_mib - ours.resident_mib;
    state.counters["web_growth_mib"] = web_growth;
    state.counters["web_over_file_mib"] = web_growth - file_size_mib;
    state.counters["other_growth_mib"] = other_growth;
    // 0: a peak could not be reset at the mark, so its growth is counted from an earlier peak
    // and may be too low.
    state.counters["peaks_reset"] = all_reset ? 1 : 0;
    state.counters["load"] = std::max(load_before, load_average());
}
BENCHMARK(BM_DropReadInTheWindow)
    ->ArgNames({ "file_mib", "part_kib" })
    ->Args({ 512, 4096 })
    ->Args({ 512, 1024 })
    ->Args({ 1024, 4096 })
    ->Args({ 1024, 1024 })
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}
}
