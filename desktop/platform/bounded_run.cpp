/*
 * Runs a program with a time limit and collects its standard output through a pipe. The parent
 * first reads until the program closes its output, then polls for its end, both against one
 * deadline. Whether the program ends in time or not, its process group is killed before the
 * program is reaped, so that its group id still belongs to it at that moment. Small owner classes
 * release the posix_spawn structures on every return.
 */
#include "desktop/platform/bounded_run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/manifest/local_file.h"

extern char** environ;

namespace drive {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns a posix_spawn file-action list.
class SpawnActions {
public:
    // Remembers whether the initialisation worked, since only an initialised list may be
    // destroyed.
    SpawnActions() { m_ok = posix_spawn_file_actions_init(&m_actions) == 0; }
    ~SpawnActions()
    {
        if (m_ok)
            posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(SpawnActions const&) = delete;
    SpawnActions& operator=(SpawnActions const&) = delete;
    bool ok() const { return m_ok; }
    posix_spawn_file_actions_t* get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions {};
    bool m_ok = false;
};

// Owns a posix_spawn attribute object in the same way; copying is ruled out because two owners
// would destroy it twice.
class SpawnAttributes {
public:
    SpawnAttributes() { m_ok = posix_spawnattr_init(&m_attributes) == 0; }
    ~SpawnAttributes()
    {
        if (m_ok)
            posix_spawnattr_destroy(&m_attributes);
    }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    bool ok() const { return m_ok; }
    posix_spawnattr_t* get() { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes {};
    bool m_ok = false;
};

// 2000 ms becomes "2 s", while 1500 ms is not a whole number of seconds and stays "1500 ms".
std::string duration_text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

// Reaps the program and returns its wait status, trying again when a signal interrupts the wait.
// It blocks, so it is called only after the program has ended or been killed.
int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}

Result<BoundedRunResult> run_bounded(std::vector<std::string> const& arguments, std::chrono::milliseconds time_limit,
    size_t output_limit)
{
    if (arguments.empty())
        return fail(CoreError::invalid_value("no program to run"));
    int pipe_ends[2];
    // Close-on-exec keeps both pipe ends out of the new program; the duplicate made on its
    // standard output does not carry the flag and stays open.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return fail(CoreError::from_errno(errno));
    UniqueFd read_end(pipe_ends[0]);
    UniqueFd write_end(pipe_ends[1]);

    SpawnActions actions;
    SpawnAttributes attributes;
    if (!actions.ok() || !attributes.ok())
        return fail(CoreError::from_errno(ENOMEM));
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a hung program and whatever it started are killed together.
    posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the program's own pid, which is what makes kill(-pid)
    // below reach it.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    // Blocked and ignored signals are inherited across a spawn. An empty mask and default actions
    // keep this process's settings from leaking into the program.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);

    // The pointers refer to the strings in `arguments`, which outlive the spawn call; the list
    // must end with a null pointer.
    std::vector<char*> argv;
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error code instead of setting errno.
    if (int error = posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ); error != 0)
        return fail(CoreError::io(std::error_code(error, std::generic_category()),
            "cannot start " + arguments[0] + ": " + std::error_code(error, std::generic_category()).message()));
    // As long as this process held a write end, the read below would never see the end of the
    // output.
    write_end.reset();

    BoundedRunResult result;
    auto const deadline = SteadyClock::now() + time_limit;
    bool timed_out = false;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd entry { read_end.get(), POLLIN, 0 };
        // One wait lasts at most a second, which also keeps the value within int; with 2500 ms
        // left it waits up to 1000 ms and then computes the rest anew.
        int ready = ::poll(&entry, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buffer[4096];
        ssize_t count = ::read(read_end.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break; // the program closed its output, normally by ending
        // Reading goes on past the limit so that the program does not block on a full pipe. With a
        // limit of 5000, a first read of 4096 bytes is kept whole and a second one adds 904.
        if (result.output.size() < output_limit)
            result.output.append(buffer, std::min(size_t(count), output_limit - result.output.size()));
    }
    if (!timed_out) {
        // Output closed; the program itself gets the rest of the time to end. It is looked at
        // without being reaped, so its group id cannot be reused before the group is killed.
        while (true) {
            // With WNOHANG, waitid also returns 0 when nothing has ended yet; the zeroed si_pid
            // tells the two cases apart.
            siginfo_t info {};
            int seen = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (seen == 0 && info.si_pid == pid) {
                ::kill(-pid, SIGKILL); // anything it left behind in its group
                int status = wait_for(pid);
                result.exited = WIFEXITED(status);
                result.exit_status = result.exited ? WEXITSTATUS(status) : 0;
                result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return result;
            }
            if (seen < 0 && errno != EINTR)
                return fail(CoreError::from_errno(errno));
            if (SteadyClock::now() >= deadline) {
                timed_out = true;
                break;
            }
            ::usleep(2000);
        }
    }
    ::kill(-pid, SIGKILL);
    // Reaped after the kill so that no zombie stays behind; the output collected so far is
    // dropped.
    wait_for(pid);
    return fail(CoreError::invalid_value(arguments[0] + " did not finish within " + duration_text(time_limit)));
}

}
