/*
 * Runs a child process behind two pipes and matches its answers to numbered calls. Callers'
 * threads write lines to its input, while one reader thread splits its output into lines, answers
 * the waiting call a reply names and passes other lines to the listeners. The map of waiting calls
 * is shared by both sides, and whoever removes an entry under the lock is the one to answer it.
 * When the output ends, the reader rejects what is left, reaps the child and reports its status.
 */
#include "tests/webclient/harness/program_link.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/util/json.h"

extern char** environ;

namespace drive::harness {

namespace {

// Cuts the text up to the first space and moves `rest` past it: "reply 7 ok {}" yields "reply" and
// leaves "7 ok {}". Without a space the whole text is the word and `rest` becomes empty.
std::string_view first_word(std::string_view& rest)
{
    auto space = rest.find(' ');
    std::string_view word = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return word;
}

bool is_line_word(std::string_view name)
{
    if (name.empty() || name.size() > ProgramLink::longest_name)
        return false;
    // Unsigned, so bytes from 0x80 up, as in UTF-8 names, compare above the space and pass.
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

std::string decode_base64(std::string const& text)
{
    gsize length = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &length);
    // Built with the explicit length, since decoded bytes may contain zeros.
    std::string decoded(reinterpret_cast<char const*>(bytes), length);
    g_free(bytes);
    return decoded;
}

}

Result<std::unique_ptr<ProgramLink>> ProgramLink::start(std::filesystem::path const& program, std::vector<std::string> const& arguments,
    Listeners listeners, Environment const& environment)
{
    // The environment and arguments are built before the fork because allocating memory is not
    // async-signal-safe. `envp` and `argv` point into these strings, so the vectors must not
    // change once the pointers are taken.
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string variable = *entry;
        // Inherited variables that the caller names are left out here, so one without a value
        // stays removed and one with a value does not appear twice.
        if (!environment.contains(variable.substr(0, variable.find('='))))
            variables.push_back(std::move(variable));
    }
    for (auto const& [name, value] : environment) {
        if (value)
            variables.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    std::vector<std::string> words { program.string(), "--headless" };
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps the pipe ends out of other programs this process starts; the copies dup2
    // makes on descriptors 0 and 1 lack the flag and survive the exec.
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        return fail(CoreError::from_errno(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        int saved = errno;
        ::close(input[0]);
        ::close(input[1]);
        return fail(CoreError::from_errno(saved));
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec: the parent has threads.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent died before prctl took effect, no signal would ever come; a changed
        // parent id reveals that case.
        if (::getppid() != parent)
            ::_exit(126);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        // The signal mask survives exec, so a SIGTERM blocked in the starting thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Kept before the closes below can overwrite errno. The parent must drop its copy of the
    // output's write end, or the reader would never see the end of the output.
    int saved = errno;
    ::close(input[0]);
    ::close(output[1]);
    if (pid < 0) {
        ::close(input[1]);
        ::close(output[0]);
        return fail(CoreError::from_errno(saved));
    }
    return std::unique_ptr<ProgramLink>(new ProgramLink(pid, input[1], output[0], std::move(listeners)));
}

ProgramLink::ProgramLink(pid_t pid, int input, int output, Listeners listeners)
    : m_pid(pid)
    , m_listeners(std::move(listeners))
    , m_output(output)
    , m_input(input)
{
    // Started in the body, when every member is initialised, because the thread uses members
    // declared after m_reader.
    m_reader = std::thread([this] { read_output(); });
}

ProgramLink::~ProgramLink()
{
    {
        std::lock_guard guard(m_write_lock);
        if (m_input >= 0)
            ::close(m_input);
        // From here on write_raw returns false instead of using a closed descriptor.
        m_input = -1;
    }
    ::kill(m_pid, SIGTERM);
    {
        std::unique_lock guard(m_reap_lock);
        if (!m_reaped_changed.wait_for(guard, quit_limit, [this] { return m_reaped; }))
            ::kill(m_pid, SIGKILL);
    }
    // The reader uses this object's members until it returns, so it must finish before they are
    // destroyed.
    m_reader.join();
    end_calls();
}

void ProgramLink::read_output()
{
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(m_output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        // A read may stop in the middle of a line. After "event a 1\nrep" the first line is
        // handled, ten bytes are erased and "rep" waits for the rest.
        pending.append(buffer, size_t(got));
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            handle_line(pending.substr(start, end - start));
            start = end + 1;
        }
        pending.erase(0, start);
    }
    ::close(m_output);
    // Set before the map is emptied: a call registered after the sweep then sees the flag and
    // clears itself.
    m_ended = true;
    end_calls();
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    {
        std::lock_guard guard(m_reap_lock);
        m_reaped = true;
    }
    m_reaped_changed.notify_all();
    // A normal exit gives its own code; death by SIGKILL, signal 9, gives 137.
    if (m_listeners.ended)
        m_listeners.ended(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

void ProgramLink::handle_line(std::string const& line)
{
    std::string_view rest = line;
    std::string_view word = first_word(rest);
    if (word == "reply") {
        std::string_view number = first_word(rest);
        std::string_view kind = first_word(rest);
        uint64_t id = 0;
        for (char c : number)
            id = (c >= '0' && c <= '9') ? id * 10 + uint64_t(c - '0') : 0;
        // Taken out under the lock but answered after its release, so the reply's code can use
        // this link without deadlock. A number that is not waiting is ignored.
        std::shared_ptr<CallReply> reply;
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_waiting.find(id); found != m_waiting.end()) {
                reply = std::move(found->second);
                m_waiting.erase(found);
            }
        }
        if (!reply)
            return;
        if (kind == "ok")
            reply->resolve_json(std::string(rest));
        else if (kind == "bytes")
            reply->resolve_bytes(decode_base64(std::string(rest)));
        else if (kind == "err")
            reply->reject_json(std::string(rest));
        else
            reply->reject("the program answered in a form the harness does not know");
        return;
    }
    if (word == "event" && m_listeners.event) {
        std::string_view name = first_word(rest);
        // An event without a payload is reported with JSON null.
        m_listeners.event(std::string(name), rest.empty() ? std::string("null") : std::string(rest));
    }
    if (m_listeners.line)
        m_listeners.line(line);
}

void ProgramLink::call(HostCall const& call, std::shared_ptr<CallReply> reply)
{
    if (!is_line_word(call.name)) {
        reply->reject(command_not_found_message(call.name));
        return;
    }
    if (call.body_kind != HostCall::BodyKind::Json) {
        reply->reject("binary arguments cannot reach the headless program");
        return;
    }
    // One line whatever the page sent: the arguments are written again as compact JSON.
    auto body = parse_json(call.body.empty() ? std::string_view("{}") : std::string_view(call.body));
    if (!body) {
        reply->reject("the arguments are not JSON");
        return;
    }
    if (m_ended) {
        reply->reject("the program has ended");
        return;
    }
    uint64_t id;
    {
        // Registered before the line is written, since the reply can arrive on the reader thread
        // before the write returns.
        std::lock_guard guard(m_lock);
        id = m_next_call++;
        m_waiting.emplace(id, reply);
    }
    if (!write_raw("call " + std::to_string(id) + " " + call.name + " " + body->dump() + "\n")) {
        // The reader may have rejected this call already; only an entry still in the map is
        // answered here.
        std::shared_ptr<CallReply> taken;
        {
            std::lock_guard guard(m_lock);
            if (auto found = m_waiting.find(id); found != m_waiting.end()) {
                taken = std::move(found->second);
                m_waiting.erase(found);
            }
        }
        if (taken)
            taken->reject("the program has ended");
        return;
    }
    // The program may have ended while the line was written, after its calls were rejected.
    if (m_ended)
        end_calls();
}

bool ProgramLink::write_line(std::string const& line)
{
    // The explicit length 3 makes the zero byte part of the searched set.
    if (line.starts_with("call ") || line == "call" || line.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
        return false;
    return write_raw(line + "\n");
}

bool ProgramLink::write_raw(std::string const& text)
{
    // A program that stopped reading ends the write with EPIPE, not this process: the signal is
    // blocked on this thread and a pending one taken back.
    sigset_t pipe_signal, old;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
    bool done;
    {
        // Held until the whole text is out, because a pipe may take it in pieces and two lines
        // must not mix.
        std::lock_guard guard(m_write_lock);
        done = m_input >= 0;
        size_t written = 0;
        while (done && written < text.size()) {
            ssize_t count = ::write(m_input, text.data() + written, text.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0) {
                done = false;
                // A zero timeout only collects a SIGPIPE that is already pending; left there, it
                // would be delivered when the old mask returns.
                timespec none {};
                (void)::sigtimedwait(&pipe_signal, nullptr, &none);
                break;
            }
            written += size_t(count);
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return done;
}

void ProgramLink::end_calls()
{
    std::map<uint64_t, std::shared_ptr<CallReply>> waiting;
    {
        std::lock_guard guard(m_lock);
        // Swapping empties the map in one step, so a second run finds nothing and rejections
        // happen outside the lock.
        waiting.swap(m_waiting);
    }
    for (auto& [id, reply] : waiting)
        reply->reject("the program has ended");
}

size_t ProgramLink::waiting_calls() const
{
    std::lock_guard guard(m_lock);
    return m_waiting.size();
}

}
