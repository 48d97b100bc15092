// What a remote wipe and a switch to on-demand mode do to a drive folder: removing a tree of
// small files by directory handle (baseline: rm -rf of a copy of the same tree), and moving a
// folder to the Trash on the same file system (baseline: a rename plus the write of one
// .trashinfo file, which is the least any trash move can do).
//
// DRIVE_BENCH_WIPE_FILES sets the tree's files (default 100000); DRIVE_BENCH_DIR where the trees
// and the temporary home and Trash go (default /tmp).

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/paired_timing.h"
#include "bench/run_command.h"
#include "desktop/platform/trash.h"
#include "desktop/session/remote_wipe.h"

namespace {

namespace fs = std::filesystem;

size_t setting(char const* name, size_t fallback)
{
    char const* text = std::getenv(name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    auto value = std::strtoull(text, &end, 10);
    return (end && *end == '\0' && value > 0) ? size_t(value) : fallback;
}

fs::path bench_dir()
{
    char const* dir = std::getenv("DRIVE_BENCH_DIR");
    return dir && *dir ? fs::path(dir) : fs::temp_directory_path();
}

// A home and data folder of the benchmark's own, set before GLib first reads them (it keeps
// them for the life of the process), so the Trash used is a temporary one beside the trees.
struct PrivateHome {
    PrivateHome()
    {
        auto pattern = (bench_dir() / "wipe-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        top = pattern;
        fs::create_directories(top / "home");
        fs::create_directories(top / "data");
        ::setenv("HOME", (top / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (top / "data").c_str(), 1);
    }
    ~PrivateHome()
    {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    fs::path top;
};

PrivateHome const private_home;

// `count` files of 100 bytes, 100 to a folder, folders 10 to a parent.
void write_tree(fs::path const& root, size_t count)
{
    std::string const bytes(100, 'x');
    for (size_t index = 0; index < count; ++index) {
        auto folder = root / ("a" + std::to_string(index / 10000)) / ("b" + std::to_string(index / 1000 % 10))
            / ("c" + std::to_string(index / 100 % 10));
        if (index % 100 == 0)
            fs::create_directories(folder);
        int fd = ::open((folder / ("f" + std::to_string(index))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    }
}

bool copy_tree(fs::path const& from, fs::path const& to)
{
    return drive::bench::run_quietly({ "cp", "-a", from.string(), to.string() });
}

void BM_RemoveDriveFolder(benchmark::State& state)
{
    size_t files = setting("DRIVE_BENCH_WIPE_FILES", 100000);
    auto original = private_home.top / "original";
    if (!fs::exists(original))
        write_tree(original, files);
    auto baseline_copy = private_home.top / "for-rm";
    auto subject_copy = private_home.top / "for-wipe";
    drive::bench::PairedSeconds total;
    size_t failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!copy_tree(original, baseline_copy) || !copy_tree(original, subject_copy)) {
            state.SkipWithError("cp -a failed");
            return;
        }
        (void)!::system("sync");
        state.ResumeTiming();
        double baseline = drive::bench::seconds_of([&] { drive::bench::run_quietly({ "rm", "-rf", baseline_copy.string() }); });
        double subject = drive::bench::seconds_of([&] {
            auto report = drive::remove_paths({ subject_copy });
            failed += report.failed.size();
        });
        total.baseline += baseline;
        total.subject += subject;
        state.SetIterationTime(baseline + subject);
    }
    state.counters["files"] = double(files);
    state.counters["rm_s"] = total.baseline / double(state.iterations());
    state.counters["wipe_s"] = total.subject / double(state.iterations());
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_RemoveDriveFolder)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The least a trash move is: a rename and one info file written exclusively.
void rename_with_info(fs::path const& folder, fs::path const& trash, std::string const& name)
{
    std::string info = "[Trash Info]\nPath=" + folder.string() + "\nDeletionDate=2026-01-01T00:00:00\n";
    int fd = ::open((trash / "info" / (name + ".trashinfo")).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    (void)!::write(fd, info.data(), info.size());
    ::close(fd);
    fs::rename(folder, trash / "files" / name);
}

// The same with the two looks any correct trash move makes before it: the item's file system
// and the trash folder's (a move must never turn into a copy across file systems).
void checked_rename_with_info(fs::path const& folder, fs::path const& trash, std::string const& name)
{
    struct stat item {};
    struct stat bin {};
    if (::lstat(folder.c_str(), &item) != 0 || ::stat(trash.c_str(), &bin) != 0 || item.st_dev != bin.st_dev)
        std::abort();
    rename_with_info(folder, trash, name);
}

void BM_MoveDriveFolderToTrash(benchmark::State& state)
{
    size_t files = setting("DRIVE_BENCH_WIPE_FILES", 100000);
    auto original = private_home.top / "original";
    if (!fs::exists(original))
        write_tree(original, files);
    auto plain_trash = private_home.top / "plain-trash";
    fs::create_directories(plain_trash / "info");
    fs::create_directories(plain_trash / "files");
    // Both moves carry the same tree: a rename does not look inside it.
    auto baseline_folder = private_home.top / "drive-a";
    auto subject_folder = private_home.top / "drive-b";
    fs::rename(original, baseline_folder);
    fs::create_directories(subject_folder);
    copy_tree(baseline_folder / "a0", subject_folder / "a0");
    // GIO loads its modules and finds the time zone at its first call: not part of a move.
    auto warm_up = private_home.top / "warm-up";
    fs::create_directories(warm_up);
    (void)drive::move_to_trash(warm_up);
    auto trash = fs::path(std::getenv("XDG_DATA_HOME")) / "Trash";
    for (auto const& entry : fs::directory_iterator(trash / "files"))
        fs::remove_all(entry.path());
    for (auto const& entry : fs::directory_iterator(trash / "info"))
        fs::remove(entry.path());
    drive::bench::PairedSeconds total;
    double checked_total = 0;
    // Each move takes tens of microseconds, so one stall of a shared machine outweighs many
    // rounds in a sum; the medians are what a move costs.
    std::vector<double> baselines, subjects, checks;
    size_t failed = 0;
    int round = 0;
    for (auto _ : state) {
        ++round;
        auto name = "drive-" + std::to_string(round);
        double baseline = 0;
        double subject = 0;
        double checked = 0;
        auto put_back = [&] {
            fs::rename(plain_trash / "files" / name, baseline_folder);
            fs::remove(plain_trash / "info" / (name + ".trashinfo"));
        };
        std::array<std::function<void()>, 3> moves {
            [&] {
                baseline = drive::bench::seconds_of([&] { rename_with_info(baseline_folder, plain_trash, name); });
                put_back();
            },
            [&] { subject = drive::bench::seconds_of([&] { failed += !drive::move_to_trash(subject_folder); }); },
            [&] {
                checked = drive::bench::seconds_of([&] { checked_rename_with_info(baseline_folder, plain_trash, name); });
                put_back();
            },
        };
        // Whichever runs first after the previous round's clean-up pays for it: the order turns.
        std::rotate(moves.begin(), moves.begin() + round % 3, moves.end());
        for (auto const& move : moves)
            move();
        total.baseline += baseline;
        total.subject += subject;
        checked_total += checked;
        baselines.push_back(baseline);
        subjects.push_back(subject);
        checks.push_back(checked);
        state.SetIterationTime(baseline + subject + checked);
        state.PauseTiming();
        // Back where it was, for the next round.
        for (auto const& entry : fs::directory_iterator(trash / "files"))
            fs::rename(entry.path(), subject_folder);
        for (auto const& entry : fs::directory_iterator(trash / "info"))
            fs::remove(entry.path());
        state.ResumeTiming();
    }
    fs::rename(baseline_folder, original);
    std::error_code ignored;
    fs::remove_all(subject_folder, ignored);
    state.counters["rename_us"] = 1e6 * total.baseline / double(state.iterations());
    state.counters["trash_us"] = 1e6 * total.subject / double(state.iterations());
    state.counters["ratio"] = total.subject / total.baseline;
    state.counters["checked_us"] = 1e6 * checked_total / double(state.iterations());
    state.counters["ratio_checked"] = total.subject / checked_total;
    state.counters["rename_median_us"] = 1e6 * median(baselines);
    state.counters["trash_median_us"] = 1e6 * median(subjects);
    state.counters["ratio_median"] = median(subjects) / median(baselines);
    state.counters["ratio_checked_median"] = median(subjects) / median(checks);
    state.counters["failed"] = double(failed);
}
BENCHMARK(BM_MoveDriveFolderToTrash)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

}
