#include "desktop/platform/self_install.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/file_io.h"
#include "core/manifest/local_file.h"
#include "core/util/json.h"
#include "desktop/platform/bounded_run.h"
#include "desktop/platform/data_folder.h"
#include "desktop/platform/package_extract.h"

namespace drive {

namespace {

namespace fs = std::filesystem;

constexpr char const* pending_file = "pending-update.json";
constexpr char const* pending_temporary = "pending-update.tmp";
constexpr std::string_view staging_prefix = ".staging-";
// An earlier copy of a version moved aside while its new copy takes its place:
// "<staging folder>-old-<version>", so that a kill before the new copy is in place can be undone.
constexpr std::string_view aside_infix = "-old-";
// Held by whoever changes the folder: an install (this program's or scripts/install's) and the
// sweep of what a killed one left.
constexpr char const* install_lock_file = ".install.lock";
// A new version gets this many starts to finish its setup; the next start rolls back.
constexpr int64_t starts_before_rollback = 2;

CoreError io_error(int error_number, std::string const& what)
{
    std::error_code code(error_number, std::generic_category());
    return CoreError::io(code, what + ": " + code.message());
}

struct Pending {
    std::string version;
    int64_t starts = 0;
};

std::string pending_json(Pending const& pending)
{
    OrderedJson json = OrderedJson::object();
    json["version"] = pending.version;
    json["starts"] = pending.starts;
    return write_json(json);
}

// None when there is no readable, valid record; an unreadable one counts as none.
std::optional<Pending> read_pending(fs::path const& root)
{
    auto text = read_whole_file(root / pending_file);
    if (!text)
        return std::nullopt;
    auto json = parse_json(*text);
    if (!json)
        return std::nullopt;
    auto fields = JsonFields::of(*json, "pending update");
    if (!fields)
        return std::nullopt;
    auto version = fields->string("version");
    auto starts = fields->int64("starts");
    if (!version || !starts)
        return std::nullopt;
    return Pending { *version, *starts };
}

// The version a link in the install folder points at ("versions/<v>"), if any.
std::optional<std::string> link_version(fs::path const& root, char const* name)
{
    std::error_code error;
    auto target = fs::read_symlink(root / name, error);
    if (error)
        return std::nullopt;
    auto parent = target.parent_path();
    if (parent != "versions" && parent != root / "versions")
        return std::nullopt;
    auto version = target.filename().string();
    if (!is_valid_version_folder_name(version))
        return std::nullopt;
    return version;
}

Result<void> sync_folder(fs::path const& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return fail(io_error(errno, "cannot open " + folder.string()));
    if (::fsync(fd.get()) != 0)
        return fail(io_error(errno, "cannot flush " + folder.string()));
    return {};
}

// Points `name` at `target` by renaming a new link over it, so readers see the old or the new
// link and never none.
Result<void> replace_link(fs::path const& root, std::string const& name, std::string const& target)
{
    auto temporary = root / ("." + name + ".new");
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return fail(io_error(errno, "cannot remove " + temporary.string()));
    if (::symlink(target.c_str(), temporary.c_str()) != 0)
        return fail(io_error(errno, "cannot create " + temporary.string()));
    if (::rename(temporary.c_str(), (root / name).c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        return fail(io_error(saved, "cannot switch " + (root / name).string()));
    }
    return {};
}

// The names in a folder; an unreadable folder gives those read so far.
std::vector<std::string> folder_names(fs::path const& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    while (!error && it != fs::directory_iterator()) {
        names.push_back(it->path().filename().string());
        it.increment(error);
    }
    return names;
}

void remove_tree(fs::path const& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored); // never follows links
}

// Removes a staging folder unless kept.
class StagingFolder {
public:
    explicit StagingFolder(fs::path path)
        : m_path(std::move(path))
    {
    }
    ~StagingFolder()
    {
        if (!m_path.empty())
            remove_tree(m_path);
    }
    StagingFolder(StagingFolder const&) = delete;
    StagingFolder& operator=(StagingFolder const&) = delete;
    fs::path const& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    fs::path m_path;
};

// The install folder's lock; with `wait` false an invalid descriptor while someone else holds it.
Result<UniqueFd> lock_install_folder(fs::path const& root, bool wait)
{
    auto path = root / install_lock_file;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return fail(io_error(errno, "cannot open " + path.string()));
    while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK && !wait)
            return UniqueFd();
        return fail(io_error(errno, "cannot lock " + path.string()));
    }
    return fd;
}

bool entry_exists(fs::path const& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// What installs killed part-way left, swept with the install folder's lock held. Staging
// folders go. An earlier copy of a version moved aside goes only once the version's folder is
// back in place; while it is missing the copy is put back, as it may be the only copy of the
// current or the previous version. Folders only this program's older installers named
// ("-old", ".old", without the version) are kept while `current` or `previous` names a missing
// folder, since there is no telling which version they hold.
void sweep_leftovers(fs::path const& root)
{
    auto missing = [&root](char const* link) {
        auto version = link_version(root, link);
        return version && !entry_exists(root / "versions" / *version);
    };
    bool a_link_dangles = missing("current") || missing("previous");
    for (auto const& name : folder_names(root)) {
        auto path = root / name;
        if (name == ".current.new" || name == ".previous.new") {
            remove_tree(path);
            continue;
        }
        if (!name.starts_with(staging_prefix))
            continue;
        // mkdtemp's six characters, then what kind of leftover it is.
        std::string_view suffix = std::string_view(name).substr(std::min(name.size(), staging_prefix.size() + 6));
        if (suffix.starts_with(aside_infix)) {
            auto version = std::string(suffix.substr(aside_infix.size()));
            auto target = root / "versions" / version;
            if (is_valid_version_folder_name(version) && !entry_exists(target)) {
                (void)::rename(path.c_str(), target.c_str());
                continue;
            }
        }
        if ((suffix == "-old" || suffix == ".old") && a_link_dangles)
            continue;
        remove_tree(path);
    }
}

Result<fs::path> make_staging_folder(fs::path const& root)
{
    std::string pattern = (root / (std::string(staging_prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) // mode 0700
        return fail(io_error(errno, "cannot create a staging folder in " + root.string()));
    return fs::path(pattern);
}

std::string first_line(std::string_view text)
{
    auto line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    return std::string(line);
}

Result<void> check_program_version(fs::path const& program, std::string const& version, std::chrono::milliseconds limit)
{
    auto run = run_bounded({ program.string(), "--version" }, limit, 4096);
    if (!run)
        return fail(CoreError::invalid_value("the new version could not be checked: " + run.error().message()));
    if (!run->exited)
        return fail(CoreError::invalid_value("the new version could not be checked: it was ended by signal "
            + std::to_string(run->signal)));
    if (run->exit_status != 0)
        return fail(CoreError::invalid_value("the new version could not be checked: it ended with status "
            + std::to_string(run->exit_status)));
    if (!reports_version(run->output, version))
        return fail(CoreError::invalid_value("the new version reports \"" + first_line(run->output) + "\" instead of "
            + version));
    return {};
}

}

Result<fs::path> program_install_folder()
{
    // The data folder's parent is the user's data home; the program keeps to a folder beside it.
    auto data_folder = TRY(application_data_folder());
    return data_folder.parent_path() / installed_program_name;
}

bool is_valid_version_folder_name(std::string_view version)
{
    if (version.empty() || version.size() > 128 || version == "." || version == "..")
        return false;
    for (char c : version) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

bool reports_version(std::string_view output, std::string_view version)
{
    auto line = first_line(output);
    if (version.empty())
        return false;
    if (line == version)
        return true;
    return line.size() > version.size() && line.ends_with(version) && line[line.size() - version.size() - 1] == ' ';
}

SelfInstall SelfInstall::of_running_program()
{
    std::error_code error;
    auto executable = fs::read_symlink("/proc/self/exe", error);
    auto root = program_install_folder();
    return SelfInstall(root ? *root : fs::path(), error ? fs::path() : executable);
}

SelfInstall::SelfInstall(fs::path root, fs::path executable)
    : m_root(std::move(root))
    , m_executable(std::move(executable))
{
    if (m_root.empty() || m_executable.empty())
        return;
    std::error_code error;
    auto canonical_root = fs::canonical(m_root, error);
    if (error)
        return;
    auto program = fs::weakly_canonical(m_executable, error);
    if (error || program.filename() != installed_program_name || program.parent_path().filename() != "bin")
        return;
    auto version_folder = program.parent_path().parent_path();
    auto version = version_folder.filename().string();
    if (version_folder.parent_path() != canonical_root / "versions" || !is_valid_version_folder_name(version))
        return;
    m_running_version = version;
}

std::optional<fs::path> SelfInstall::stable_program_path() const
{
    if (!is_installed())
        return std::nullopt;
    return m_root / "current" / "bin" / installed_program_name;
}

Result<void> SelfInstall::install(std::string_view package, std::string const& version) const
{
    if (!is_installed())
        return fail(CoreError::invalid_value("Tarvik Drive cannot update itself here: it does not run from its own install "
                                             "folder "
            + (m_root.empty() ? std::string("(none could be found)") : m_root.string())
            + ". Update it the way it was installed."));
    if (!is_valid_version_folder_name(version))
        return fail(CoreError::invalid_value("the offered version \"" + version + "\" cannot name an install folder"));
    auto lock = TRY(lock_install_folder(m_root, true));
    auto current = link_version(m_root, "current");
    if (current == version)
        return fail(CoreError::invalid_value("version " + version + " is already installed"));

    auto versions = m_root / "versions";
    if (::mkdir(versions.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(io_error(errno, "cannot create " + versions.string()));
    StagingFolder staging(TRY(make_staging_folder(m_root)));
    TRY(extract_package(package, staging.path()));
    TRY(sync_folder(m_root));
    TRY(check_program_version(staging.path() / "bin" / installed_program_name, version, version_check_limit));

    // A copy of this version kept from earlier (a rollback to the previous version) is moved
    // aside first, since rename(2) does not replace a folder that has content, and is put back
    // should the switch fail.
    auto target = versions / version;
    auto aside = fs::path(staging.path().string() + std::string(aside_infix) + version);
    bool moved_aside = ::rename(target.c_str(), aside.c_str()) == 0;
    if (!moved_aside && errno != ENOENT)
        return fail(io_error(errno, "cannot move the earlier copy of " + target.string()));
    auto undo = [&] {
        if (moved_aside)
            ::rename(aside.c_str(), target.c_str());
    };
    if (::rename(staging.path().c_str(), target.c_str()) != 0) {
        auto error = io_error(errno, "cannot move the new version to " + target.string());
        undo();
        return fail(error);
    }
    staging.keep();
    auto switched = [&]() -> Result<void> {
        TRY(sync_folder(versions));
        TRY(write_file_replacing(m_root / pending_temporary, m_root / pending_file, pending_json({ version, 0 })));
        if (current)
            TRY(replace_link(m_root, "previous", "versions/" + *current));
        return replace_link(m_root, "current", "versions/" + version);
    }();
    if (!switched) {
        remove_tree(target);
        undo();
        return fail(switched.error());
    }
    remove_tree(aside);
    TRY(sync_folder(m_root));
    return {};
}

Result<std::optional<fs::path>> SelfInstall::note_start() const
{
    if (!is_installed())
        return std::optional<fs::path>();
    // When free, held to the end, so that the switches below do not cross an install's. While
    // an install runs its folders are no leftovers: the sweep waits for a later start.
    auto lock = lock_install_folder(m_root, false);
    if (lock && lock->valid())
        sweep_leftovers(m_root);
    auto pending = read_pending(m_root);
    if (!pending) {
        TRY(remove_if_present(m_root / pending_file));
        return std::optional<fs::path>();
    }
    auto current = link_version(m_root, "current");
    if (current != pending->version) {
        // The switch never happened, or it was undone: nothing is pending any more.
        TRY(remove_if_present(m_root / pending_file));
        return std::optional<fs::path>();
    }
    if (m_running_version != pending->version)
        return std::optional<fs::path>(); // another version started by hand; not a start of the new one
    if (pending->starts < starts_before_rollback) {
        ++pending->starts;
        TRY(write_file_replacing(m_root / pending_temporary, m_root / pending_file, pending_json(*pending)));
        return std::optional<fs::path>();
    }
    auto previous = link_version(m_root, "previous");
    if (!previous || *previous == pending->version) {
        TRY(remove_if_present(m_root / pending_file));
        return std::optional<fs::path>(); // nothing to go back to
    }
    TRY(replace_link(m_root, "current", "versions/" + *previous));
    // The failed version must not be what a later rollback returns to.
    if (::unlink((m_root / "previous").c_str()) != 0 && errno != ENOENT)
        return fail(io_error(errno, "cannot remove " + (m_root / "previous").string()));
    TRY(sync_folder(m_root));
    TRY(remove_if_present(m_root / pending_file));
    TRY(sync_folder(m_root));
    return std::optional<fs::path>(m_root / "current" / "bin" / installed_program_name);
}

Result<void> SelfInstall::finish_setup() const
{
    if (!is_installed())
        return {};
    // An install running now (an update of this process, or scripts/install) has made folders
    // that no link names yet: nothing is removed until a later start.
    auto lock = TRY(lock_install_folder(m_root, false));
    if (!lock.valid())
        return {};
    auto current = link_version(m_root, "current");
    auto previous = link_version(m_root, "previous");
    auto pending = read_pending(m_root);
    if (!pending || pending->version == m_running_version || pending->version != current)
        TRY(remove_if_present(m_root / pending_file));

    auto keep_version = [&](std::string const& name) {
        return name == current || name == previous || name == m_running_version || (pending && name == pending->version);
    };
    for (auto const& name : folder_names(m_root / "versions")) {
        if (!keep_version(name))
            remove_tree(m_root / "versions" / name);
    }
    sweep_leftovers(m_root);
    return {};
}

CoreError SelfInstall::exec_current(std::vector<std::string> const& arguments) const
{
    auto program = stable_program_path();
    if (!program)
        return CoreError::invalid_value("the program does not run from its install folder");
    return exec_program(*program, arguments);
}

CoreError exec_program(fs::path const& program, std::vector<std::string> const& arguments)
{
    std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return io_error(errno, "cannot start " + path);
}

}
