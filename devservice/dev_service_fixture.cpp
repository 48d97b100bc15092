/*
 * Launches a devservice child process, learns its address from the first line it prints, and then
 * steers it with JSON requests over HTTP. start() has to succeed first: it fills the host and port
 * that control() connects to, and the pid, pipe end and folder that the destructor gives back. The
 * remaining helpers build a path and perhaps a body, pass them to control(), and pick fields out
 * of the reply. Failures travel as Result values, with TRY returning early on the first one.
 */
#include "devservice/dev_service_fixture.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/model/node.h"

namespace drive::dev {

namespace {

// Reads the program's first line, giving up after `limit` or when the program ends.
Result<std::string> read_first_line(int fd, std::chrono::milliseconds limit)
{
    // Collects chunks of up to 256 bytes, so it may run past the newline; the surplus is dropped
    // on return.
    std::string line;
    // The end time is fixed once, so partial reads and interrupted waits cannot stretch the limit.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so under one millisecond left counts as zero. Stopping here also
        // keeps a negative timeout from poll, which would wait without end.
        if (left.count() <= 0)
            return fail(CoreError::remote("devservice did not print its address in time"));
        pollfd entry { fd, POLLIN, 0 };
        int ready = ::poll(&entry, 1, int(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout goes back to the deadline check, which reports it.
        if (ready <= 0)
            continue;
        char buffer[256];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        // Zero is end of file, which arrives only when no process holds the write end. start()
        // must therefore close its own copy before calling this.
        if (count <= 0)
            return fail(CoreError::remote("devservice ended before printing its address"));
        line.append(buffer, size_t(count));
    }
    return line.substr(0, line.find('\n'));
}

// Returns the text with its surrounding JSON quotes and escapes, so a name containing a quote
// cannot break the bodies that are joined by hand below.
std::string quote(std::string const& text) { return write_json(OrderedJson(text)); }

// A user name as one path segment.
std::string path_segment(std::string const& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes must be unsigned: a negative char, as UTF-8 text can give, is not valid input for
    // isalnum and would index `digits` out of range.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += char(c);
        } else {
            encoded += '%';
            // High half first, then low: the byte 0xC3 gives 12 and 3, so "%C3". A slash becomes
            // "%2F" and stays inside its segment.
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

}

Result<std::unique_ptr<DevServiceFixture>> DevServiceFixture::start(std::string const& binary)
{
    // Owned from the start, so every early return below runs the destructor, which cleans up just
    // what has been recorded by then. The constructor is private, which rules out make_unique.
    std::unique_ptr<DevServiceFixture> fixture(new DevServiceFixture());
    auto pattern = (std::filesystem::temp_directory_path() / "devservice-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data()))
        return fail(CoreError::from_errno(errno));
    fixture->m_data_folder = pattern;

    int input[2];
    int output[2];
    // Close-on-exec keeps the original pipe ends out of the new program. If it inherited the write
    // end of its own standard input, that input would never reach end of file.
    if (::pipe2(input, O_CLOEXEC) != 0)
        return fail(CoreError::from_errno(errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        // close may overwrite errno, so the cause is kept first.
        int saved = errno;
        ::close(input[0]);
        ::close(input[1]);
        return fail(CoreError::from_errno(saved));
    }
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::string data = fixture->m_data_folder.string();
    // Holds bare pointers into `binary` and `data`, which must stay alive until execv; the closing
    // nullptr marks the end of the list.
    std::vector<char const*> arguments { binary.c_str(), "--listen", "127.0.0.1:0", "--data", data.c_str(),
        "--exit-with-stdin", nullptr };
    pid_t pid = ::fork();
    if (pid < 0) {
        int saved = errno;
        for (int fd : { input[0], input[1], output[0], output[1] })
            ::close(fd);
        return fail(CoreError::from_errno(saved));
    }
    // In the child, the dup2 copies lose the close-on-exec flag, so the new program gets exactly
    // these two pipe ends. If execv fails, _exit leaves without running the parent's destructors
    // or flushing its buffered output a second time, and the parent sees end of file on the output
    // pipe.
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        ::execv(binary.c_str(), const_cast<char* const*>(arguments.data()));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    // From here on the destructor is responsible for the process and for the write end of its
    // input.
    fixture->m_pid = pid;
    fixture->m_stdin = input[1];

    auto line = read_first_line(output[0], std::chrono::seconds(30));
    ::close(output[0]);
    if (!line)
        return fail(line.error()); // the destructor stops the program and removes the folder
    constexpr std::string_view scheme = "http://";
    auto colon = line->rfind(':');
    if (!line->starts_with(scheme) || colon == std::string::npos || colon < scheme.size())
        return fail(CoreError::remote("devservice printed an unexpected address: " + *line));
    fixture->m_base_url = *line;
    fixture->m_host = line->substr(scheme.size(), colon - scheme.size());
    fixture->m_port = std::atoi(line->c_str() + colon + 1);
    return fixture;
}

// Works for a fixture abandoned at any stage of start(): -1 and an empty path mark what was never
// acquired. The program is stopped before its folder is removed, so it cannot write there during
// the removal.
DevServiceFixture::~DevServiceFixture()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            // waitpid gives 0 while the program runs and its pid once it has been reaped. An error
            // other than an interruption means there is no child left to wait for.
            if (done == m_pid || (done < 0 && errno != EINTR))
                break;
            // A program that outlasts the 10 seconds is killed, then reaped with a blocking wait
            // so that no zombie stays behind.
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!m_data_folder.empty()) {
        // The overload with an error code is used because a destructor must not throw; a folder
        // that cannot be removed is left without a report.
        std::error_code ignored;
        std::filesystem::remove_all(m_data_folder, ignored);
    }
}

Result<Json> DevServiceFixture::control(std::string const& method, std::string const& path,
    std::optional<std::string> const& body)
{
    // A new client for each call, so no connection or timeout setting carries over to the next.
    httplib::Client client(m_host, m_port);
    client.set_connection_timeout(std::chrono::seconds(10));
    client.set_read_timeout(std::chrono::seconds(30));
    std::string content = body.value_or("");
    // Any method other than the first three is sent as DELETE. Only POST and PUT carry the
    // content; a missing body goes out as empty text.
    auto result = method == "GET" ? client.Get(path)
        : method == "POST"        ? client.Post(path, content, "application/json")
        : method == "PUT"         ? client.Put(path, content, "application/json")
                                  : client.Delete(path);
    // False means no usable response came back, for example after a refused connection or a
    // timeout. An error status still counts as a result and is handled next.
    if (!result)
        return fail(CoreError::remote(method + " " + path + ": " + httplib::to_string(result.error())));
    if (result->status < 200 || result->status > 299)
        return fail(CoreError::remote(method + " " + path + ": " + std::to_string(result->status) + " " + result->body));
    // Empty text is not valid JSON, so a bodiless success such as 204 yields a null value instead
    // of a parse error.
    if (result->body.empty())
        return Json();
    return parse_json(result->body);
}

Result<DevSession> DevServiceFixture::sign_in(std::string const& user, std::optional<int64_t> expires_in,
    std::optional<std::string> const& device_name)
{
    OrderedJson body = OrderedJson::object();
    body["user"] = user;
    // Unset options are left out rather than sent as null, so the service applies its own
    // defaults.
    if (device_name)
        body["deviceName"] = *device_name;
    if (expires_in)
        body["expiresIn"] = *expires_in;
    auto json = TRY(control("POST", "/v1/dev/sign-in", write_json(body)));
    auto fields = TRY(JsonFields::of(json, "session"));
    DevSession session;
    session.access_token = TRY(fields.string("accessToken"));
    session.refresh_token = TRY(fields.string("refreshToken"));
    session.expires_in = TRY(fields.int64("expiresIn"));
    session.device_id = TRY(uuid_field(fields, "deviceId"));
    // The user's id sits in a nested object, unlike the tokens and the device id.
    auto user_fields = TRY(JsonFields::of(*TRY(fields.required("user")), "user"));
    session.user_id = TRY(uuid_field(user_fields, "id"));
    return session;
}

Result<Uuid> DevServiceFixture::personal_namespace(std::string const& user)
{
    // Encoding the name keeps spaces and non-ASCII letters valid in the path: "Anna María" becomes
    // "Anna%20Mar%C3%ADa".
    auto json = TRY(control("GET", "/v1/dev/users/" + path_segment(user), std::nullopt));
    auto fields = TRY(JsonFields::of(json, "user"));
    return uuid_field(fields, "personalNamespaceId");
}

Result<TeamDrive> DevServiceFixture::create_team_drive(std::string const& organization, std::string const& name,
    std::vector<std::pair<std::string, std::string>> const& members)
{
    OrderedJson body = OrderedJson::object();
    body["organization"] = organization;
    body["name"] = name;
    // Starts as an object so that an empty member list is sent as {} and not as null. Roles are
    // keyed by user, so a repeated user keeps the last role given.
    OrderedJson roles = OrderedJson::object();
    for (auto const& [user, role] : members)
        roles[user] = role;
    body["members"] = std::move(roles);
    auto json = TRY(control("POST", "/v1/dev/team-drives", write_json(body)));
    auto fields = TRY(JsonFields::of(json, "team drive"));
    return TeamDrive { TRY(uuid_field(fields, "organizationId")), TRY(uuid_field(fields, "namespaceId")) };
}

Result<void> DevServiceFixture::set_role(Uuid const& ns, std::string const& user, std::optional<std::string> const& role)
{
    // Without a role this gives {"user":"bob","role":null}; the explicit null is what asks for
    // removal.
    std::string body = "{\"user\":" + quote(user) + ",\"role\":" + (role ? quote(*role) : "null") + "}";
    TRY(control("POST", "/v1/dev/namespaces/" + ns.to_string() + "/members", body));
    return {};
}

Result<void> DevServiceFixture::set_quota(Uuid const& ns, std::optional<int64_t> bytes)
{
    // A limit of 0 is sent as the number 0, which is distinct from the null that lifts the quota.
    std::string body = "{\"bytes\":" + (bytes ? std::to_string(*bytes) : "null") + "}";
    TRY(control("POST", "/v1/dev/namespaces/" + ns.to_string() + "/quota", body));
    return {};
}

Result<void> DevServiceFixture::end_device(Uuid const& device, std::optional<std::string> const& code)
{
    // A missing code is sent as an explicit null, which lets the session go on.
    TRY(control("POST", "/v1/dev/devices/" + device.to_string() + "/end", "{\"code\":" + (code ? quote(*code) : "null") + "}"));
    return {};
}

Result<void> DevServiceFixture::end_user(std::string const& user, std::optional<std::string> const& code)
{
    TRY(control("POST", "/v1/dev/users/" + path_segment(user) + "/end", "{\"code\":" + (code ? quote(*code) : "null") + "}"));
    return {};
}

Result<void> DevServiceFixture::expire_access_tokens(Uuid const& device)
{
    TRY(control("POST", "/v1/dev/devices/" + device.to_string() + "/expire-tokens", "{}"));
    return {};
}

Result<void> DevServiceFixture::expire_cursors(Uuid const& ns)
{
    TRY(control("POST", "/v1/dev/namespaces/" + ns.to_string() + "/expire-cursors", "{}"));
    return {};
}

Result<void> DevServiceFixture::purge_trash(Uuid const& ns)
{
    TRY(control("POST", "/v1/dev/namespaces/" + ns.to_string() + "/purge-trash", "{}"));
    return {};
}

Result<Json> DevServiceFixture::device_state(Uuid const& device)
{
    return control("GET", "/v1/dev/devices/" + device.to_string(), std::nullopt);
}

Result<int64_t> DevServiceFixture::waiting_polls(Uuid const& ns)
{
    auto json = TRY(control("GET", "/v1/dev/namespaces/" + ns.to_string() + "/waiters", std::nullopt));
    auto fields = TRY(JsonFields::of(json, "waiters"));
    return fields.int64("waiting");
}

// Returns the id the service gave the rule. Empty strings and unset options are left out of the
// request, so an empty method matches any.
Result<int64_t> DevServiceFixture::add_fault(Fault const& fault)
{
    OrderedJson body = OrderedJson::object();
    if (!fault.method.empty())
        body["method"] = fault.method;
    body["path"] = fault.path;
    body["status"] = fault.status;
    if (!fault.code.empty())
        body["code"] = fault.code;
    if (!fault.detail.empty())
        body["detail"] = fault.detail;
    body["latencyMs"] = fault.latency_ms;
    // Presence is tested, not the value: 0 is a real setting that cuts before the first body byte.
    if (fault.cut_after_bytes)
        body["cutAfterBytes"] = uint64_t(*fault.cut_after_bytes);
    // The stall time is sent only along with a stall position, since it has no meaning alone.
    if (fault.stall_after_bytes) {
        body["stallAfterBytes"] = uint64_t(*fault.stall_after_bytes);
        body["stallMs"] = fault.stall_ms;
    }
    body["skip"] = fault.skip;
    body["times"] = fault.times;
    if (fault.problem) {
        // Parsed here so that malformed text fails before any request is made. It must travel as a
        // nested object, because the rule parser refuses a string.
        auto problem = parse_json(*fault.problem);
        if (!problem)
            return fail(problem.error());
        // Goes through text to turn a Json value into the separate OrderedJson type.
        body["problem"] = OrderedJson::parse(problem->dump());
    }
    auto json = TRY(control("POST", "/v1/dev/faults", write_json(body)));
    auto fields = TRY(JsonFields::of(json, "fault"));
    return fields.int64("id");
}

Result<void> DevServiceFixture::clear_faults()
{
    TRY(control("DELETE", "/v1/dev/faults", std::nullopt));
    return {};
}

Result<void> DevServiceFixture::set_update(std::optional<std::string> const& release_json)
{
    if (release_json)
        TRY(control("PUT", "/v1/dev/update", *release_json));
    else
        TRY(control("DELETE", "/v1/dev/update", std::nullopt));
    return {};
}

Result<std::vector<std::string>> DevServiceFixture::update_requests()
{
    auto json = TRY(control("GET", "/v1/dev/update/requests", std::nullopt));
    auto fields = TRY(JsonFields::of(json, "update requests"));
    auto const* list = TRY(fields.required("requests"));
    std::vector<std::string> queries;
    // The field is known to exist by now but may have any type, so it is checked before the loop
    // treats it as a list.
    if (!list->is_array())
        return fail(CoreError::serialization("requests must be an array"));
    for (auto const& item : *list) {
        auto request = TRY(JsonFields::of(item, "update request"));
        queries.push_back(TRY(request.string("query")));
    }
    return queries;
}

Result<void> DevServiceFixture::put_package(std::string const& name, std::string const& bytes)
{
    // The bytes are the request body itself, without JSON quoting, so binary content arrives
    // unchanged.
    TRY(control("PUT", "/v1/dev/update/packages/" + path_segment(name), bytes));
    return {};
}

Result<int64_t> DevServiceFixture::add_redirect(std::string const& path, std::string const& location, int status, int64_t times)
{
    OrderedJson body = OrderedJson::object();
    body["path"] = path;
    body["location"] = location;
    body["status"] = status;
    body["times"] = times;
    auto json = TRY(control("POST", "/v1/dev/redirects", write_json(body)));
    auto fields = TRY(JsonFields::of(json, "redirect"));
    return fields.int64("id");
}

Result<void> DevServiceFixture::clear_redirects()
{
    TRY(control("DELETE", "/v1/dev/redirects", std::nullopt));
    return {};
}

}
