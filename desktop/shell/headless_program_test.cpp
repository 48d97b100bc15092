// The tarvik-drive program as a user runs it: a child process against the development
// service, with its own home and data folders; and scripts/run on a fresh clone.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "core/api/account.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"
#include "desktop/session/session_records.h"
#include "desktop/sync/sync_config.h"
#include "tests/support/child_process.h"
#include "tests/support/desktop_session.h"
#include "tests/support/file_bytes.h"
#include "tests/support/headless_program_fixture.h"
#include "tests/support/overlay_line_client.h"
#include "tests/support/secret_service_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/thread_cpu_time.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HeadlessProgram;
using test::ProgramUnderTest;
using test::eventually;
using test::session_json;
using testing::must;

// The session goes in on standard input, so no page is needed to sign in. A file is then followed
// in both directions through a second drive of the same user, which shares nothing with the
// program but the service. The checks on stored files come after the program has ended, when
// nothing can still be writing them.
TEST_F(HeadlessProgram, SignsInSyncsBothWaysAndEndsOnTerm)
{
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*program, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << program->errors();
    EXPECT_EQ(*folder, home() / "Tarvik Drive" / "dev");

    // Written only after the folder line said up_to_date, so the file has to be noticed as a
    // change in a running drive and not by a first scan at start.
    testing::write_bytes(*folder / "from-here.txt", "here");
    auto& phone = add_drive("dev", "phone");
    phone.start();
    ASSERT_TRUE(eventually([&] { return phone.local_tree().contains("from-here.txt"); })) << "through the service";
    phone.write("from-phone.txt", "phone");
    // The name is waited for first and the bytes separately below, so a moment in which the file
    // is visible but not yet filled does not fail the test.
    ASSERT_TRUE(eventually([&] { return fs::exists(*folder / "from-phone.txt"); }));
    EXPECT_TRUE(eventually([&] { return testing::read_bytes(*folder / "from-phone.txt") == "phone"; }));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
    auto lines = program->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](auto const& line) { return line.starts_with("event sync://status {"); }));
    struct stat secret {};
    ASSERT_EQ(::stat((app_data() / "session.json").c_str(), &secret), 0) << "without a session bus the secret is kept in a file";
    // st_mode also carries the file type, so the mask keeps the nine permission bits: a regular
    // file with 0100600 gives 0600. The folder below works the same way, 0040700 giving 0700, and
    // both mean that no other user can read the secret.
    EXPECT_EQ(secret.st_mode & 0777, 0600u);
    struct stat data {};
    ASSERT_EQ(::stat(app_data().c_str(), &data), 0);
    EXPECT_EQ(data.st_mode & 0777, 0700u);
    EXPECT_EQ(load_sync_config(app_data() / "sync.json").config.set_up.size(), 1u);
}

// An on-demand drive is up to date only once its folder shows what the service has: a drive
// whose thousands of items are still being made in the folder says it is syncing.
TEST_F(HeadlessProgram, AnOnDemandDriveIsUpToDateOnlyOnceItsFolderShowsEverything)
{
    // Ten folders of a hundred items make 10 * 100 + 10 = 1010 entries to be created in the
    // drive's folder, enough for the filling to take a noticeable time between the first status
    // line and the last.
    constexpr int folders = 10;
    constexpr int per_folder = 100;
    auto phone = sign_in("dev");
    auto ns = phone.personal;
    for (int f = 0; f < folders; ++f) {
        auto folder = make_folder(*phone.client, ns, ns, "folder " + std::to_string(f));
        for (int n = 0; n < per_folder; ++n)
            make_folder(*phone.client, ns, folder.node.id, "item " + std::to_string(n));
    }
    // Streaming is read from sync.json, so the settings have to be on disk before the launch. The
    // data folder is created by hand because the program, which would otherwise make it, has not
    // run yet.
    SyncConfig settings;
    settings.streaming = true;
    fs::create_directories(app_data());
    ASSERT_TRUE(save_sync_config(settings, app_data() / "sync.json"));

    auto session = must(service().sign_in("dev"), "sign in");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*program, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << program->errors();
    // Counted through the mount as soon as the drive said so.
    size_t shown = 0;
    // There is deliberately no retry around this walk. An up_to_date line printed too early shows
    // up as a count that is too low, which waiting with eventually() would hide.
    for (auto it = fs::recursive_directory_iterator(*folder); it != fs::recursive_directory_iterator(); ++it)
        ++shown;
    // The walk counts the folders as well as what is in them: 10 * (100 + 1) = 1010.
    EXPECT_EQ(shown, size_t(folders * (per_folder + 1)));
    // And it said it was syncing while the folder filled.
    auto lines = program->lines();
    // Returns the position of the first line with that state. Both positions come from the one
    // copy in `lines`, which is what makes comparing them valid. A state that was never printed
    // gives the end position, so a missing "syncing" is not less than "up_to_date" and the check
    // fails too.
    auto said = [&](std::string const& state) {
        return std::find_if(lines.begin(), lines.end(),
            [&](std::string const& line) { return line.starts_with("folder " + ns.to_string() + " " + state + " "); });
    };
    EXPECT_LT(said("syncing"), said("up_to_date"));

    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
}

// The program killed while a read of an on-demand file is half served: what it left on disk is
// only bytes that were checked, each where it belongs, and the next run serves the rest, so the
// file reads whole and right.
TEST_F(HeadlessProgram, AStreamedReadKilledHalfWayIsReadWholeAndCheckedAfterTheRestart)
{
    // 48 blocks of 65536 bytes make a file of 3145728 bytes. It has to be many blocks long, or
    // there would be no moment at which one part is stored and the rest is not.
    constexpr size_t block = 65536;
    constexpr size_t count = 48;
    auto phone = sign_in("dev");
    auto ns = phone.personal;
    auto const whole = testing::pattern_bytes(block * count, 38);
    testing::Content content;
    // Cuts the pattern at block borders, so joining the blocks in order gives `whole` again. The
    // later comparisons at file offsets depend on that.
    for (size_t offset = 0; offset < whole.size(); offset += block)
        content.blocks.push_back(whole.substr(offset, block));
    // The upload keeps the service's order: the plan comes first because it supplies the gateway
    // address, the transfer token and the upload session id; then the blocks it reports missing
    // are put; the commit that names them comes last.
    auto plan = must(phone.client->find_missing_blocks(ns, content.distinct(), std::nullopt), "missing blocks");
    for (auto const& hash : plan.missing)
        must(phone.client->put_block(plan.gateway_url, plan.transfer_token, ns, hash, *content.block(hash)), "put block");
    must(phone.client->commit_revision(ns, content.commit(plan.upload_session_id, new_id(), ns, "large.bin", std::nullopt)), "commit");

    SyncConfig settings;
    settings.streaming = true;
    fs::create_directories(app_data());
    ASSERT_TRUE(save_sync_config(settings, app_data() / "sync.json"));
    auto session = must(service().sign_in("dev"), "sign in");
    auto first = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*first, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << first->errors();
    auto path = *folder / "large.bin";
    // The latency is added only after the file has appeared in the folder, so the delay falls on
    // the block requests of the read and not on the start-up before it.
    ASSERT_TRUE(eventually([&] { return fs::exists(path); }));

    // Four requests of 400 ms at a time: the file takes about five seconds to stream.
    must(service().add_fault({ .method = "GET", .path = "/v1/blocks/", .latency_ms = 400 }), "latency");
    // One block of 65536 bytes is read and dd ends, which proves that streaming has begun and that
    // the first bytes are right. It runs as a child with a time limit, so a read that hangs in the
    // mount cannot hang the test process.
    auto start = test::run_child({ "dd", "if=" + path.string(), "bs=65536", "count=1", "status=none" }, 60s);
    ASSERT_EQ(start.exit_code, 0);
    EXPECT_TRUE(start.output == whole.substr(0, block));
    // 48 blocks at four per 400 ms need 12 rounds, about 4.8 s. The first block takes at least 0.4
    // s and this pause 1.5 s, so the kill comes near 1.9 s, when some blocks are stored and others
    // are still to come.
    std::this_thread::sleep_for(1500ms);
    first->signal(SIGKILL);
    // A program ended by a signal is reported as 128 plus the signal's number, so SIGKILL, which
    // is 9, gives 137. This also shows that it did not end by itself before the kill.
    EXPECT_EQ(first->wait(30s), 128 + SIGKILL);

    // On disk: a part of the file, every byte of it checked and in its place.
    std::optional<fs::path> backing;
    // The bytes are looked for in the data folder because the drive's own folder is served by the
    // program, which is dead at this point. The search goes by file name, so the layout below
    // stream-files may change without breaking the test.
    for (auto const& entry : fs::recursive_directory_iterator(app_data() / "stream-files"))
        if (entry.path().filename() == "large.bin")
            backing = entry.path();
    ASSERT_TRUE(backing);
    auto state = read_placeholder_state(backing->string());
    ASSERT_TRUE(state);
    // `local` holds the stored ranges of a file that is only partly there. Without a value the
    // file counts as complete, and then the kill was too late to test anything, so the test stops
    // here.
    ASSERT_TRUE(state->local.has_value()) << "the kill came after the whole file was there";
    EXPECT_FALSE(state->local->ranges().empty());
    auto on_disk = testing::read_bytes(*backing);
    for (auto const& range : state->local->ranges()) {
        // The end is exclusive and may equal the file's size. It is checked before the comparison
        // because std::string::compare throws when the start position lies beyond the string.
        ASSERT_LE(size_t(range.end), whole.size());
        // Compares the same offsets on disk and in the original, so a block with the right bytes
        // in the wrong place fails as well. Using compare() inside EXPECT_TRUE keeps a failure
        // message down to the range instead of printing the data.
        EXPECT_TRUE(on_disk.compare(size_t(range.begin), size_t(range.length()), whole, size_t(range.begin), size_t(range.length())) == 0)
            << "bytes " << range.begin << ".." << range.end;
    }

    must(service().clear_faults(), "faults");
    // No session is handed over this time. The second run has to find the session, the settings
    // and the partly stored file in the data folder the killed one left behind.
    auto second = launch({ "--headless" });
    ASSERT_TRUE(folder_line(*second, ns, "up_to_date").has_value()) << second->errors();
    // Unlike the single block before, cat reads from the first byte to the last, so the answer
    // joins ranges stored before the kill with blocks fetched now. Exit status 0 shows that no
    // read failed at a seam between them.
    auto read = test::run_child({ "cat", path.string() }, 60s);
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_TRUE(read.output == whole) << read.output.size() << " bytes";
    second->signal(SIGTERM);
    EXPECT_EQ(second->wait(30s), 0);
}

// The first program must have reached up_to_date before the second starts. Started together,
// either of them could get the data folder, and the expected exit status would depend on which was
// quicker.
TEST_F(HeadlessProgram, OneProcessPerDataFolder)
{
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto first = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    ASSERT_TRUE(folder_line(*first, ns, "up_to_date").has_value()) << first->errors();
    auto second = launch({ "--headless" });
    // A refused start ends with 1, while the unreadable input and unknown flags tested further
    // down end with 2, so a calling script can tell the two apart.
    EXPECT_EQ(second->wait(30s), 1);
    EXPECT_NE(second->errors().find("already running"), std::string::npos) << second->errors();
    first->signal(SIGINT);
    EXPECT_EQ(first->wait(30s), 0);

    // Once the first has ended, the next one starts and syncs with the stored session.
    auto third = launch({ "--headless" });
    EXPECT_TRUE(folder_line(*third, ns, "up_to_date").has_value()) << third->errors();
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(30s), 0);
}

// The kernel hands a signal sent to the process to any thread that does not block it. A thread
// some library started before main has every signal open (the web engine starts one in
// optimised builds), so the test preloads such a thread into every program it starts.
TEST_F(HeadlessProgram, TermAndIntQuitInOrderWhicheverThreadTheyReach)
{
    // Each signal gets 20 tries in two groups of ten: `first` is 0 and then 10, with `i` running
    // from 0 to 9 and from 10 to 19. Which thread receives a signal varies from run to run, so one
    // try would prove little.
    constexpr int tries = 20;
    constexpr int at_once = 10;
    // getenv returns null for an unset variable, which must not reach std::string. Options the
    // caller already set are kept, and the one needed for preloading is appended to them after a
    // colon.
    std::string sanitizer_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    for (int number : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
        int ordered = 0;
        for (int first = 0; first < tries; first += at_once) {
            std::vector<std::unique_ptr<ProgramUnderTest>> programs;
            for (int i = first; i < first + at_once; ++i) {
                // One data folder takes one process, so ten programs at once need ten folders. The
                // signal's number is part of the name: try 3 uses "15-3" for SIGTERM and "2-3" for
                // SIGINT, and no run meets what an earlier one left.
                auto folder = m_folder.path() / "tries" / (std::to_string(number) + "-" + std::to_string(i));
                fs::create_directories(folder / "runtime");
                auto variables = environment();
                variables["XDG_DATA_HOME"] = (folder / "data").string();
                variables["XDG_RUNTIME_DIR"] = (folder / "runtime").string();
                variables["LD_PRELOAD"] = DRIVE_EARLY_THREAD_LIBRARY;
                // The preloaded library comes before the sanitizer's runtime.
                variables["ASAN_OPTIONS"] = sanitizer_options + ":verify_asan_link_order=0";
                programs.push_back(std::make_unique<ProgramUnderTest>(std::vector<std::string> { DRIVE_PROGRAM_BINARY, "--headless" }, variables));
            }
            for (auto& program : programs) {
                // Set up: the window it would show has been focused.
                ASSERT_TRUE(program->wait_for_line([](std::string const& line) { return line == "window focus"; })) << program->errors();
                // Without the preloaded thread the signal could only reach threads the program
                // controls, and the test would pass without covering its case. The thread is
                // therefore looked up by name in the running process before the signal goes out.
                ASSERT_TRUE(test::ThreadCpuTime::of("early-thread", program->pid())) << "the preloaded thread runs";
                program->signal(number);
            }
            // Waiting is a second loop, so all ten have been signalled before the first is waited
            // for and their quits overlap.
            for (auto& program : programs) {
                auto status = program->wait(60s);
                std::vector<std::string> steps;
                for (auto const& line : program->lines()) {
                    if (line.starts_with("quit "))
                        steps.push_back(line.substr(5));
                }
                // The steps must match in number and order, so a step that is missing, repeated or
                // swapped counts as a failure. `status` is empty when the wait ran out, which is
                // unequal to 0. No "roots" step is expected here, because it appears only once a
                // badge text has been set.
                if (status == 0 && steps == std::vector<std::string> { "relay", "sync", "update", "exit" })
                    ordered++;
                else
                    ADD_FAILURE() << "ended with " << status.value_or(-1) << " after " << steps.size() << " quit steps; " << program->errors();
            }
        }
        EXPECT_EQ(ordered, tries);
    }
}

TEST_F(HeadlessProgram, FileManagersAskTheRunningProgramWhichNoOtherInstanceOrCrashedRunDisturbs)
{
    // The socket lies below the runtime folder and not the data folder. Instances with different
    // data therefore still want the same path, which is the conflict tested further down.
    auto socket = m_folder.path() / "runtime" / "com.velmora.drive" / "overlay.sock";
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto first = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*first, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << first->errors();

    auto manager = test::OverlayLineClient::connect(socket);
    ASSERT_TRUE(manager.has_value()) << first->errors();
    // Both value_or calls turn a failure into plain data: no line becomes an empty text, which
    // does not parse and becomes a null Json. The is_object check then reports it, where indexing
    // would otherwise go wrong.
    auto roots = parse_json(manager->read_line().value_or("")).value_or(Json());
    ASSERT_TRUE(roots.is_object());
    // A new client is sent its roots first and the labels second. Both lines have to be taken off
    // the connection before the query, or they would be read as its answer.
    EXPECT_EQ(roots["roots"], Json::array({ folder->string() }));
    ASSERT_TRUE(manager->read_line().has_value()) << "the labels";
    ASSERT_TRUE(manager->send_line(write_json(OrderedJson { { "event", "query" }, { "paths", OrderedJson::array({ folder->string() }) } })));
    // The relay may publish between the question and its answer.
    auto next_changed = [](test::OverlayLineClient& client) -> std::optional<std::string> {
        // Skips lines of other kinds until a "changed" one arrives, and returns nothing when no
        // more lines come. The match is on the start of the text, so it relies on "event" being
        // the first key of the object.
        while (auto line = client.read_line()) {
            if (line->starts_with(R"({"event":"changed")"))
                return line;
        }
        return std::nullopt;
    };
    auto answer = parse_json(next_changed(*manager).value_or("")).value_or(Json());
    ASSERT_TRUE(answer.is_object());
    // A path inside a root has a state with a name. The query for "/x" below, which lies in no
    // root, shows the opposite case: it is answered as well, but with null.
    EXPECT_TRUE(answer["states"][folder->string()].is_string()) << answer.dump();

    // Another instance of the same user, with other data: it runs, and the socket stays the
    // first one's, also after the other one quits.
    auto other_environment = environment();
    // Only the data folder differs. That lets the second instance run at all, while the shared
    // runtime folder makes it try for the socket path the first one holds.
    other_environment["XDG_DATA_HOME"] = (m_folder.path() / "other-data").string();
    auto other = std::make_unique<ProgramUnderTest>(std::vector<std::string> { DRIVE_PROGRAM_BINARY, "--headless" }, other_environment);
    // Waiting for this message makes sure the other instance has already tried for the socket and
    // given up. Ended earlier, it might never have touched the path, and the checks after its quit
    // would show nothing.
    EXPECT_TRUE(eventually([&] { return other->errors().find("cannot ask this instance") != std::string::npos; }, 60s))
        << other->errors();
    other->signal(SIGTERM);
    EXPECT_EQ(other->wait(60s), 0) << other->errors();
    ASSERT_TRUE(manager->send_line(R"({"event":"query","paths":["/x"]})"));
    EXPECT_EQ(next_changed(*manager), R"({"event":"changed","states":{"/x":null}})") << "the first one still answers";
    // The query before this used a connection that was already open, which would go on working
    // even if the socket file had been removed or replaced. A new connection shows that the path
    // itself still leads to a listening program.
    EXPECT_TRUE(test::OverlayLineClient::connect(socket).has_value());

    // A run that was killed leaves its socket file; the next run takes the path over.
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(30s), 128 + SIGKILL);
    // The kernel closes the connections of a killed process, so the client sees an end. The socket
    // file is different: it stays in the folder until somebody unlinks it, and SIGKILL leaves no
    // time for that.
    EXPECT_TRUE(manager->closed_by_relay());
    EXPECT_TRUE(fs::exists(socket));
    auto next = launch({ "--headless" });
    ASSERT_TRUE(folder_line(*next, ns, "up_to_date").has_value()) << next->errors();
    auto again = test::OverlayLineClient::connect(socket);
    ASSERT_TRUE(again.has_value()) << next->errors();
    // Reading the greeting shows that the new program serves the connection. A successful connect
    // alone says only that the connection was queued.
    EXPECT_TRUE(again->read_line().has_value());
    EXPECT_EQ(next->errors().find("cannot ask this instance"), std::string::npos) << next->errors();

    // The quit closes it and removes the file.
    next->signal(SIGTERM);
    EXPECT_EQ(next->wait(60s), 0) << next->errors();
    EXPECT_TRUE(again->closed_by_relay());
    EXPECT_FALSE(fs::exists(socket));
}

// Started through prlimit(1) with the open-file limits `soft` and `hard`.
std::vector<std::string> with_open_file_limit(rlim_t soft, rlim_t hard, std::vector<std::string> arguments)
{
    // With 1024, 4096 and "--headless" the result is prlimit --nofile=1024:4096 -- <program>
    // --headless. The "--" keeps prlimit from taking the program's flags as its own. prlimit
    // replaces itself with the program, so the pid of the child is the program's pid.
    arguments.insert(arguments.begin(), { "/usr/bin/prlimit", "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--", DRIVE_PROGRAM_BINARY });
    return arguments;
}

TEST_F(HeadlessProgram, TheSoftOpenFileLimitIsRaisedToTheHardOne)
{
    ProgramUnderTest program(with_open_file_limit(1024, 4096, { "--headless" }), environment());
    ASSERT_TRUE(program.wait_for_line([](std::string const& line) { return line == "window focus"; })) << program.errors();
    rlimit limit {};
    // With a null pointer for the new limits the call changes nothing and only reads those of the
    // other process. By the "window focus" line the start-up is over, so the raised value is
    // already in place.
    ASSERT_EQ(::prlimit(program.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, 4096u);
    EXPECT_EQ(limit.rlim_max, 4096u);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << program.errors();
}

// Any process of the user may connect to the file-status relay, as often as it likes.
TEST_F(HeadlessProgram, TwoThousandRelayClientsLeaveSyncWorkingAndTheAcceptThreadIdle)
{
    constexpr int clients = 2000;
    // This process holds every client's end.
    rlimit own {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // Four descriptors per client, 8000 in all, leave ample room beside what the test process
    // already has open. Raising the hard limit needs a privilege an ordinary user lacks, so a
    // refusal skips the test and does not fail it.
    if (own.rlim_cur < 4 * clients) {
        rlimit raised { 4 * clients, std::max<rlim_t>(own.rlim_max, 4 * clients) };
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "this process cannot hold " << clients << " connections";
    }
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    // Soft and hard limit are both 1024, so the program's own raising of the soft one gains
    // nothing. It cannot hold 2000 connections and has to turn some away while keeping descriptors
    // for its sync.
    ProgramUnderTest program(with_open_file_limit(1024, 1024, { "--headless", "--session-stdin", "--finish-setup" }), environment(),
        session_json(session));
    auto folder = folder_line(program, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << program.errors();

    auto socket = m_folder.path() / "runtime" / "com.velmora.drive" / "overlay.sock";
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed before, so copying at most one byte less than the field holds leaves
    // a terminating zero at its end.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    std::vector<int> connections;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (connections.size() < size_t(clients) && std::chrono::steady_clock::now() < deadline) {
        // A non-blocking socket makes connect return EAGAIN when the queue is full. A blocking one
        // would wait inside the call, and the deadline of the loop would never be looked at.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        // A full queue answers EAGAIN: the program has not taken the earlier ones yet.
        while (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN
            && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        connections.push_back(fd);
    }
    EXPECT_EQ(connections.size(), size_t(clients)) << "connections wait in a queue the program no longer takes from";
    // Every connection was dealt with: greeted, or closed at once.
    size_t answered = 0;
    deadline = std::chrono::steady_clock::now() + 30s;
    while (answered < connections.size() && std::chrono::steady_clock::now() < deadline) {
        // The connection becomes readable when the greeting arrives and also when the program
        // closes it, so one poll covers both outcomes. Nothing is read. The index moves on only
        // after an answer, so a connection that gets none holds the count there until the deadline
        // and the check below fails.
        pollfd wait { connections[answered], POLLIN, 0 };
        if (::poll(&wait, 1, 100) == 1)
            answered++;
    }
    EXPECT_EQ(answered, connections.size()) << "connections neither greeted nor closed";

    // Measured while the client ends are still open. A loop that kept waking up would use close to
    // 2000 ms of processor time during the 2 s pause, while a thread that really waits uses next
    // to none; 200 ms separates the two clearly.
    auto accept_thread = test::ThreadCpuTime::of("overlay-accept", program.pid());
    ASSERT_TRUE(accept_thread);
    auto before = accept_thread->read();
    std::this_thread::sleep_for(2s);
    auto after = accept_thread->read();
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, 200ms) << "the accept thread keeps a core busy";

    // Sync goes on both ways.
    testing::write_bytes(*folder / "during.txt", "during");
    auto& phone = add_drive("dev", "phone");
    phone.start();
    EXPECT_TRUE(eventually([&] { return phone.local_tree().contains("during.txt"); }, 60s)) << program.errors();
    phone.write("from-phone.txt", "phone");
    EXPECT_TRUE(eventually([&] { return fs::exists(*folder / "from-phone.txt"); }, 60s));

    // The clients are closed only after both files have passed, so the sync above ran under the
    // full number of connections and not after they had gone.
    for (int fd : connections)
        ::close(fd);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60s), 0) << program.errors();
}

// "expiresIn" is a text where a number belongs. Both tokens begin with "secret-", so one search
// finds either of them. The message has to name the bad field without quoting the input, and the
// same search is made over the errors and the output lines.
TEST_F(HeadlessProgram, ASessionThatCannotBeReadStoresNothingAndIsNeverShown)
{
    auto program = launch({ "--headless", "--session-stdin" },
        R"({"accessToken":"secret-access-1","refreshToken":"secret-refresh-1","expiresIn":"soon","deviceId":"d","user":{"id":"u"}})");
    EXPECT_EQ(program->wait(30s), 2);
    auto errors = program->errors();
    EXPECT_NE(errors.find("expiresIn"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("secret-"), std::string::npos) << errors;
    for (auto const& line : program->lines())
        EXPECT_EQ(line.find("secret-"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    // 10 << 20 is 10485760 spaces without a line end, so a complete first line never comes. The
    // program has to give up with the same status as for a malformed session and within the time
    // limit.
    EXPECT_EQ(launch({ "--headless", "--session-stdin" }, std::string(10 << 20, ' '))->wait(30s), 2) << "endless input";
    EXPECT_EQ(launch({ "--headless", "--no-such-flag" })->wait(30s), 2);
    auto version = launch({ "--version" });
    EXPECT_EQ(version->wait(30s), 0);
    // Comparing the whole list also shows that --version prints nothing besides this line, so no
    // host was started for it.
    EXPECT_EQ(version->lines(), std::vector<std::string> { "Tarvik Drive 0.1.0" });
}

// The session is the first line; what follows it is read as calls, so a script that signs the
// program in can still hand it the user's commands.
TEST_F(HeadlessProgram, TheLinesAfterTheSessionAreCalls)
{
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    // The three lines are written in one go, so the calls may already be in the same read as the
    // session. Whatever was read past the first line break has to reach the call handling and must
    // not be dropped.
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" },
        session_json(session) + "\ncall 1 session_has {}\ncall 2 sync_pause {}\n");
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "reply 1 ok true"; }).has_value())
        << program->errors();
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "reply 2 ok null"; }).has_value())
        << program->errors();
    // The reply to sync_pause says only that the command was accepted. The folder line shows that
    // it took effect on the drive of the session given in the first line.
    EXPECT_TRUE(folder_line(*program, ns, "paused").has_value()) << program->errors();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0) << program->errors();
}

TEST_F(HeadlessProgram, WithASecretServiceTheSecretIsKeptThereAndNotInAFile)
{
    // Started before the first launch and held until the test ends, because the second launch has
    // to meet the same service with the secret still in it.
    auto keyring = test::SecretServiceFixture::start();
    ASSERT_TRUE(keyring) << "a private bus with gnome-keyring";
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");
    auto program = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session), true);
    ASSERT_TRUE(folder_line(*program, ns, "up_to_date").has_value()) << program->errors();
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(30s), 0);
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    // Losing the Secret Service would make the program fall back to a file. The missing file and
    // the missing message together show that the fallback was not taken.
    EXPECT_EQ(program->errors().find("keychain unavailable"), std::string::npos) << program->errors();

    // The next start finds the session in the Secret Service.
    auto again = launch({ "--headless" }, std::nullopt, true);
    EXPECT_TRUE(folder_line(*again, ns, "up_to_date").has_value()) << again->errors();
    again->signal(SIGTERM);
    EXPECT_EQ(again->wait(30s), 0);
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
}

// The marker in the data folder records how far the wipe has come: Started, then Deleted, then no
// marker at all. Each kill is placed while a request to the service is held back for 5000 ms, and
// each new start has to go on from the recorded stage without repeating or skipping a step.
TEST_F(HeadlessProgram, AWipeKilledAtEveryStageGoesOnAtTheNextStart)
{
    auto session = must(service().sign_in("dev"), "sign in");
    // The device is ended at the service before any program runs, so the wipe is already due there
    // and its status can be followed through wipe_status.
    must(service().end_device(session.device_id, std::string("device_wipe")), "end");
    auto drive_folder = home() / "Tarvik Drive" / "dev";
    testing::write_bytes(drive_folder / "private.txt", "private");
    SyncConfig settings;
    // No drive was ever synced here, so the binding is written by hand. It ties the folder to the
    // server, the account and the namespace, and so marks private.txt as lying in a drive that the
    // wipe has to delete.
    Binding binding;
    binding.server = base();
    binding.account = session.user_id.to_string();
    binding.namespace_id = must(service().personal_namespace("dev"), "personal").to_string();
    binding.folder = drive_folder;
    settings.bindings.push_back(binding);
    ASSERT_TRUE(save_sync_config(settings, app_data() / "sync.json").has_value());
    ASSERT_TRUE(write_wipe_marker(WipeMarker { base(), session.refresh_token, 1, WipeStage::Started }, app_data()).has_value());

    // Killed while "acknowledged" is out: nothing was deleted yet.
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 5000, std::nullopt, 0, 1 }), "fault");
    auto first = launch({ "--headless" });
    // The answer is held back for 5 s, so 2.5 s gives the program time to start and send its
    // request and still leaves as much again before an answer could arrive. The kill falls between
    // the two.
    std::this_thread::sleep_for(2500ms);
    first->signal(SIGKILL);
    EXPECT_EQ(first->wait(30s), 128 + SIGKILL);
    // The stage must not move on before the service has answered, and the files must still be
    // there: deleting comes after the acknowledgement, never ahead of it.
    EXPECT_EQ(read_wipe_marker(app_data())->stage, WipeStage::Started);
    EXPECT_TRUE(fs::exists(drive_folder / "private.txt"));

    // Killed while "done" is out: the drive is gone, the stage says so.
    must(service().clear_faults(), "faults");
    // The last two values were 0, 1 for the first kill and are 1, 1 here: one request is let
    // through and the next is held. So "acknowledged" is answered at once and the delay falls on
    // "done".
    must(service().add_fault(dev::Fault { "POST", "/v1/auth/device-wipe", 0, "", "", 5000, std::nullopt, 1, 1 }), "fault");
    auto second = launch({ "--headless" });
    // How long the deleting takes is not known, so the marker is polled instead of sleeping for a
    // fixed time. Once it says Deleted, the program has 5 s of held request ahead of it, in which
    // the kill lands.
    ASSERT_TRUE(eventually([&] {
        auto marker = read_wipe_marker(app_data());
        return marker && marker->stage == WipeStage::Deleted;
    }, 60s)) << second->errors();
    second->signal(SIGKILL);
    EXPECT_EQ(second->wait(30s), 128 + SIGKILL);
    EXPECT_FALSE(fs::exists(drive_folder));
    // The files are gone but the service has not been told. The order matters: "done" sent before
    // the deleting had finished would be false if the program died in between.
    EXPECT_EQ(wipe_status(session.device_id), "acknowledged");

    // The next start only says "done" and forgets the session.
    must(service().clear_faults(), "faults");
    auto third = launch({ "--headless" });
    EXPECT_TRUE(third->wait_for_line([](std::string const& line) { return line == "event session://wiped {}"; }).has_value())
        << third->errors();
    // The marker and the stored session go only with the end of the wipe. A marker left behind
    // would make the following start take up the wipe once more.
    EXPECT_EQ(wipe_status(session.device_id), "done");
    EXPECT_FALSE(fs::exists(app_data() / "wipe.json"));
    EXPECT_FALSE(fs::exists(app_data() / "session.json"));
    third->signal(SIGTERM);
    EXPECT_EQ(third->wait(30s), 0);
}

// The windowed program and the headless one on one data folder: two sync engines there would
// each take the other's changes for conflicts.
class ProgramModes : public HeadlessProgram {
protected:
    // The windowed program on `desktop`'s display with this test's home and data folders; `bus`
    // is the session bus it is given.
    std::unique_ptr<ProgramUnderTest> launch_windowed(test::DesktopSession const& desktop, std::string const& bus)
    {
        // Later assignments win, so the order counts. The desktop's variables replace the
        // fixture's, and then the home, data and runtime folders are set back to those of the
        // test; without that the windowed program would use another data folder and never meet the
        // headless one.
        auto variables = environment(true);
        for (auto const& [name, value] : desktop.environment())
            variables[name] = value;
        variables["HOME"] = home().string();
        variables["XDG_DATA_HOME"] = (m_folder.path() / "data").string();
        variables["XDG_RUNTIME_DIR"] = (m_folder.path() / "runtime").string();
        variables["DBUS_SESSION_BUS_ADDRESS"] = bus;
        auto program = std::make_unique<ProgramUnderTest>(std::vector<std::string> { DRIVE_PROGRAM_BINARY }, variables);
        EXPECT_TRUE(program->started());
        return program;
    }
    // The text ends with the folder and has no line break. The callers add one before searching,
    // so a message about a longer path that merely begins with this folder does not match.
    std::string refusal() const { return "tarvik-drive: already running: another Tarvik Drive uses the data folder " + app_data().string(); }
};

TEST_F(ProgramModes, OneDataFolderRunsOneClientWhicheverModeComesFirst)
{
    test::DesktopSession desktop;
    auto session = must(service().sign_in("dev"), "sign in");
    auto ns = must(service().personal_namespace("dev"), "personal");

    // The headless client syncs; a windowed launch with a session bus of its own finds no
    // client there to hand over to, and ends.
    auto headless = launch({ "--headless", "--session-stdin", "--finish-setup" }, session_json(session));
    auto folder = folder_line(*headless, ns, "up_to_date");
    ASSERT_TRUE(folder.has_value()) << headless->errors();
    testing::write_bytes(*folder / "before.txt", "before");
    auto& phone = add_drive("dev", "phone");
    phone.start();
    ASSERT_TRUE(eventually([&] { return phone.local_tree().contains("before.txt"); }));
    // The desktop's bus is reachable, but the headless client does not answer on it. The windowed
    // program thus finds nobody to take its command line, and the data folder already in use is
    // what stops it.
    auto windowed = launch_windowed(desktop, desktop.bus_address());
    EXPECT_EQ(windowed->wait(60s), 1);
    EXPECT_NE(windowed->errors().find(refusal() + "\n"), std::string::npos) << windowed->errors();

    // Its files were left alone: no conflicted copies, nothing trashed, both ways still sync.
    testing::write_bytes(*folder / "after.txt", "after");
    phone.write("from-phone.txt", "phone");
    ASSERT_TRUE(eventually([&] { return phone.local_tree().contains("after.txt") && fs::exists(*folder / "from-phone.txt"); }));
    // Reduces a listing to its names. A conflicted copy or a lost file changes that list, which is
    // compared position by position, so `expected` is written in name order.
    auto names = [](testing::TreeListing const& tree) {
        std::vector<std::string> listed;
        for (auto const& [name, hash] : tree)
            listed.push_back(name);
        return listed;
    };
    std::vector<std::string> expected { "after.txt", "before.txt", "from-phone.txt" };
    EXPECT_EQ(names(phone.local_tree()), expected);
    EXPECT_EQ(names(testing::server_tree(phone.api(), ns)), expected);
    std::vector<std::string> here;
    for (auto const& entry : fs::directory_iterator(*folder)) {
        // Names with a leading dot are left out of the comparison. A directory iterator gives its
        // entries in no particular order, hence the sort before the lists are compared.
        if (!entry.path().filename().string().starts_with("."))
            here.push_back(entry.path().filename().string());
    }
    std::sort(here.begin(), here.end());
    EXPECT_EQ(here, expected);
    headless->signal(SIGTERM);
    EXPECT_EQ(headless->wait(60s), 0) << headless->errors();

    // The windowed client first: a headless start and a windowed one that cannot reach its bus
    // end; one on its bus hands its command line over and ends well.
    auto first = launch_windowed(desktop, desktop.bus_address());
    // The search prints the ids of visible windows, so its output stays empty until the window is
    // shown. The anchors in the pattern keep out windows whose title only contains the name.
    ASSERT_TRUE(eventually([&] {
        return !test::run_output({ "xdotool", "search", "--onlyvisible", "--name", "^Tarvik Drive$" }, desktop.environment()).empty();
    }, 120s)) << first->errors();
    // `start` is a function and not a running program, so each case begins in its own turn of the
    // loop, after the one before it has ended. Programs stored in the table would all start
    // together.
    struct Case {
        char const* who;
        std::function<std::unique_ptr<ProgramUnderTest>()> start;
        int status;
    };
    Case cases[] = {
        { "headless", [&] { return launch({ "--headless" }); }, 1 },
        { "windowed without a bus", [&] { return launch_windowed(desktop, "unix:path=" + (m_folder.path() / "no-bus").string()); }, 1 },
        { "windowed on the first one's bus", [&] { return launch_windowed(desktop, desktop.bus_address()); }, 0 },
    };
    for (auto const& [who, start, status] : cases) {
        SCOPED_TRACE(who);
        auto second = start();
        EXPECT_EQ(second->wait(60s), status) << second->errors();
        if (status != 0) {
            EXPECT_NE(second->errors().find(refusal() + "\n"), std::string::npos) << second->errors();
        }
        // A wait of 0 ms returns at once and is empty as long as the process runs. It is checked
        // after each case, so the one that disturbed the first program is named by the trace.
        EXPECT_FALSE(first->wait(0ms).has_value()) << "the first one runs on";
    }
    first->signal(SIGTERM);
    EXPECT_EQ(first->wait(60s), 0) << first->errors();
}

// scripts/run on a fresh clone, run by a user with a new home folder: it prints the drive
// folder, and a file dropped there reaches the development service. The clone runs the
// binaries this build made instead of building its own tree again (which takes minutes).
// The headless program driven as the web client and the desktop drive it: calls and host
// events on standard input, replies and events on standard output.
class HeadlessClient : public HeadlessProgram {
protected:
    // No session is handed over, so the program begins signed out. The tests sign it in, if they
    // need to, through the same calls the page would make.
    std::unique_ptr<ProgramUnderTest> start()
    {
        auto program = launch({ "--headless" }, std::nullopt, false, true);
        return program;
    }
    // Takes the text after "quit " (five characters) from each such line, in the order of
    // printing. It reads what has arrived so far, so it is called after the program has ended,
    // when the list is complete.
    static std::vector<std::string> quit_steps(ProgramUnderTest& program)
    {
        std::vector<std::string> steps;
        for (auto const& line : program.lines()) {
            if (line.starts_with("quit "))
                steps.push_back(line.substr(5));
        }
        return steps;
    }
    // Signed in through the page's command, every drive chosen, the personal drive's folder.
    std::optional<fs::path> sign_in_and_sync(ProgramUnderTest& program)
    {
        auto session = must(service().sign_in("dev"), "sign in");
        auto ns = must(service().personal_namespace("dev"), "personal");
        // The session is stored before the setup is finished, since the drives belong to the
        // account that is signed in. These are EXPECT checks because an ASSERT returns without a
        // value, which a function with a result does not allow.
        EXPECT_EQ(call(program, "session_store", "{\"session\":" + session_json(session) + "}"), "ok null");
        EXPECT_EQ(call(program, "sync_finish_setup"), "ok null");
        return folder_line(program, ns, "up_to_date");
    }
};

TEST_F(HeadlessClient, TermWhileSyncingQuitsInOrderAndLetsTheRootsGoForTheBadgeText)
{
    auto program = start();
    auto folder = sign_in_and_sync(*program);
    ASSERT_TRUE(folder.has_value()) << program->errors();
    // A badge text for a program that is not running adds the "roots" step to the quit. It is set
    // before the signal, because the quit uses what it knows by then.
    EXPECT_EQ(call(*program, "tray_set_labels", R"({"labels":{"overlay":{"notRunning":"Not running"}}})"), "ok null");
    // Twenty files of 200000 bytes make 4000000 bytes to upload, and the signal follows directly,
    // so the quit meets a sync at work. The letters run from 'a' to 't', so no two files have the
    // same content.
    for (int i = 0; i < 20; ++i)
        testing::write_bytes(*folder / ("file-" + std::to_string(i) + ".bin"), std::string(200'000, char('a' + i)));
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
    // "roots" comes after "relay" and before "sync". The other tests, which set no badge text,
    // expect the same list without it.
    EXPECT_EQ(quit_steps(*program), (std::vector<std::string> { "relay", "roots", "sync", "update", "exit" }));
}

TEST_F(HeadlessClient, ACloseOnlyHidesUntilAQuitRunsAndNothingMeanwhileStartsAnother)
{
    auto program = start();
    // Shows that no one is signed in. The expected quit below therefore has to work without a
    // drive.
    EXPECT_EQ(call(*program, "session_has"), "ok false");
    program->write_line("close");
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "window hide"; }).has_value());
    EXPECT_EQ(call(*program, "sync_status")->substr(0, 3), "ok ") << "still running";
    // Command names are compared with their case, and the refusal repeats the name as it was
    // given.
    EXPECT_EQ(call(*program, "Sync_Status"), "err \"Command Sync_Status not found\"");
    // One write, so the close is handled right after the exit request, while the quit runs.
    program->write_line("exit\nclose");
    // By now an exit request is on its way through standard input. The two signals ask for the
    // same thing by another route, and a quit started twice would show as repeated steps in the
    // list below.
    program->signal(SIGTERM);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
    EXPECT_EQ(quit_steps(*program), (std::vector<std::string> { "relay", "sync", "update", "exit" })) << "no badge text: the roots stay";
    auto lines = program->lines();
    // The one "window hide" is the answer to the first close. Had the second close been treated in
    // the same way, there would be two.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "window hide"), 1) << "the close during the quit did not hide";
    EXPECT_NE(std::find(lines.begin(), lines.end(), "window closed"), lines.end()) << "a close during the quit closes";
}

TEST_F(HeadlessClient, ALaunchOffersItsRelativeFileFromItsOwnFolderAndNotItsLink)
{
    auto elsewhere = m_folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    testing::write_bytes(elsewhere / "note.txt", "hello");
    // The link leads to the very file that is offered beside it, so its target cannot be the
    // reason for refusing it: what is tested is that it is a link.
    fs::create_symlink(elsewhere / "note.txt", elsewhere / "link.txt");
    auto program = start();
    // The line has the form launch <array> <folder>, both written as JSON so that spaces in a path
    // do no harm. "note.txt" has to be looked up in `elsewhere`, the folder of the later launch,
    // because the running program has a different one.
    ASSERT_TRUE(program->write_line("launch " + write_json(OrderedJson::array({ "tarvik-drive", "note.txt", "link.txt" })) + " "
        + write_json(OrderedJson(elsewhere.string()))));
    EXPECT_TRUE(program->wait_for_line([](std::string const& line) { return line == "event app://dropped null"; }).has_value());
    // The event carries no list; the page fetches it with this call. One entry comes back although
    // two files were named, with the size 5 for the bytes of "hello".
    EXPECT_EQ(call(*program, "drops_take"), "ok [{\"id\":\"0\",\"name\":\"note.txt\",\"size\":5}]");
    EXPECT_EQ(call(*program, "drop_read", "{\"id\":\"0\"}"), "bytes aGVsbG8=");
    // The first read returned the five bytes as base64. It also used up the id, so the same call
    // again is answered as if the id had never existed.
    EXPECT_EQ(call(*program, "drop_read", "{\"id\":\"0\"}"), "err \"Unknown\"");
    program->signal(SIGINT);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
}

TEST_F(HeadlessClient, HostCommandsAreDecidedByTheSameAccessTablesAsTheWindows)
{
    auto program = start();
    struct Case {
        char const* name;
        char const* body;
        char const* reply;
    };
    // The replies tell several refusals apart: an address the opener may not open, a command the
    // access tables do not allow, one that is allowed but not implemented by this host, and a name
    // that is no command at all. The texts are compared exactly, since the page receives them as
    // they are.
    Case const cases[] = {
        { "plugin:app|version", "{}", "ok \"0.1.0\"" },
        { "plugin:opener|open_url", R"({"url":"https://example.test/help"})", "ok null" },
        { "plugin:opener|open_url", R"({"url":"file:///etc/passwd"})", "err \"Not allowed to open url file:///etc/passwd\"" },
        { "plugin:notification|notify", "{}", "err \"Command plugin:notification|notify not allowed by ACL\"" },
        { "plugin:core:app|version", "{}", "err \"Command plugin:core:app|version not allowed by ACL\"" },
        { "plugin:window|title", "{}", "err \"Command plugin:window|title is not implemented here\"" },
        { "plugin:event|unlisten", R"({"event":"sync://status","eventId":7})", "ok null" },
        { "foo", "{}", "err \"Command foo not found\"" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(call(*program, c.name, c.body), c.reply) << c.name << " " << c.body;
    auto id = call(*program, "plugin:event|listen", R"({"event":"sync://status"})");
    ASSERT_TRUE(id.has_value() && id->starts_with("ok ")) << id.value_or("no reply");
    // The id follows "ok ", three characters in. stoull throws if no number stands there, so a
    // reply of another form fails the test as well.
    EXPECT_GT(std::stoull(id->substr(3)), 0u);
    auto lines = program->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "open \"https://example.test/help\""), 1);
    // Two addresses were given to the opener. The exact count shows that the permitted one was
    // opened once, and this count over all "open " lines shows that the refused one never reached
    // the desktop.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto const& line) { return line.starts_with("open "); }), 1);
    program->signal(SIGTERM);
    EXPECT_EQ(program->wait(60s), 0) << program->errors();
}

TEST(ScriptsRun, AFreshCloneSyncsAFileDroppedIntoThePrintedFolder)
{
    fs::path source = DRIVE_SOURCE_DIR;
    if (!fs::exists(source / ".git"))
        GTEST_SKIP() << "the sources are not a git checkout";
    test::TemporaryFolder folder;
    auto clone = folder.path() / "clone";
    ProgramUnderTest cloning({ "/usr/bin/git", "clone", "--quiet", source.string(), clone.string() }, {});
    ASSERT_EQ(cloning.wait(120s), 0) << cloning.errors();
    ASSERT_TRUE(fs::exists(clone / "scripts" / "run"));
    // The script under test is this checkout's, should the clone be of an older commit.
    fs::copy_file(source / "scripts" / "run", clone / "scripts" / "run", fs::copy_options::overwrite_existing);
    // Mirrors the part of a build folder the script looks into, with links to the binaries of this
    // build. DRIVE_BUILD_DIR and DRIVE_RUN_PREBUILT below point the script at it, so it starts
    // these and compiles nothing.
    fs::create_directories(folder.path() / "prebuilt" / "devservice");
    fs::create_directories(folder.path() / "prebuilt" / "desktop" / "shell");
    fs::create_symlink(DRIVE_DEVSERVICE_BINARY, folder.path() / "prebuilt" / "devservice" / "devservice");
    fs::create_symlink(DRIVE_PROGRAM_BINARY, folder.path() / "prebuilt" / "desktop" / "shell" / "tarvik-drive");
    fs::create_directories(folder.path() / "user");

    // Variables given as std::nullopt are ones the script has to do without, so the folders, bus
    // and display of whoever runs the tests play no part. Port 0 lets the system choose a free
    // one, so a service already running on this machine is no obstacle.
    ProgramUnderTest run({ (clone / "scripts" / "run").string() },
        {
            { "HOME", (folder.path() / "user").string() },
            { "XDG_DATA_HOME", std::nullopt },
            { "XDG_RUNTIME_DIR", std::nullopt },
            { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
            { "DISPLAY", std::nullopt },
            { "DRIVE_DEV_LISTEN", "127.0.0.1:0" },
            { "DRIVE_BUILD_DIR", (folder.path() / "prebuilt").string() },
            { "DRIVE_RUN_PREBUILT", "1" },
        },
        std::nullopt, clone.string());
    auto address = run.wait_for_line([](std::string const& line) { return line.starts_with("Development service: "); });
    ASSERT_TRUE(address.has_value()) << run.errors();
    // The port was chosen at start, so the address can only be learned from the printed line. What
    // follows the prefix is used as the base of all requests below.
    auto base = address->substr(std::string_view("Development service: ").size());
    auto printed = run.wait_for_line([](std::string const& line) { return line.starts_with("Drive folder: "); });
    ASSERT_TRUE(printed.has_value()) << run.errors();
    fs::path drive_folder = printed->substr(std::string_view("Drive folder: ").size());
    // With XDG_DATA_HOME absent the data lies below .local/share in the new home. A folder
    // anywhere else would mean the script had touched the real user's files.
    EXPECT_EQ(drive_folder, folder.path() / "user" / ".local" / "share" / "tarvik-drive-dev" / "home" / "Tarvik Drive" / "dev");
    EXPECT_TRUE(fs::exists(clone / "build" / "devservice-data"));
    testing::write_bytes(drive_folder / "dropped.txt", "dropped");

    // Another device of the development user sees it.
    auto transport = std::make_shared<DesktopTransport>(api_client().value());
    // This test has no fixture with a service of its own, so it signs in with a plain request to
    // the address the script printed.
    ApiRequest request;
    request.method = HttpMethod::Post;
    request.url = base + "/v1/dev/sign-in";
    request.body = R"({"user":"dev"})";
    request.headers.emplace_back("Content-Type", "application/json");
    auto answer = transport->send(request);
    // The status is looked at only when there is an answer at all. Both have to hold before the
    // body is parsed, because value() on a failed parse ends the test with an exception.
    ASSERT_TRUE(answer.has_value() && answer->status == 200);
    auto signed_in = parse_json(answer->body).value();
    auto tokens = std::make_shared<testing::SessionTokens>(transport, base, signed_in["accessToken"].get<std::string>(),
        signed_in["refreshToken"].get<std::string>());
    auto api = ApiClient::create(base, transport, tokens);
    auto listed = api->list_namespaces().value();
    // The list may hold shared namespaces too. The dropped file belongs in the personal one, whose
    // folder is the one the script printed.
    auto personal = std::find_if(listed.begin(), listed.end(), [](ApiNamespace const& ns) { return ns.kind == "personal"; });
    ASSERT_NE(personal, listed.end());
    EXPECT_TRUE(eventually([&] { return testing::server_tree(*api, personal->id).contains("dropped.txt"); }));

    // Ctrl-C ends the script with everything it started.
    run.signal(SIGINT, true);
    // Only the ending within 30 s is required, whatever the status: a script interrupted by Ctrl-C
    // may report that in its exit code.
    EXPECT_TRUE(run.wait(30s).has_value());
}

}
}
