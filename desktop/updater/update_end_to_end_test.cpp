// Self-update from end to end: a small program is packaged with scripts/package in two
// versions, version 1 installed with scripts/install, version 2 signed with minisign, served by
// the development service and installed by the Updater; the restart then runs what `current`
// names. The program stands in for tarvik-drive (tests/support/update_test_program).
#include <gtest/gtest.h>

#include "desktop/updater/updater.h"
#include "devservice/dev_service_fixture.h"
#include "tests/support/update_test_support.h"
#include "tests/support/updater_fakes.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one test and restores it afterwards.
class ScopedVariable {
public:
    // Keeps only the pointer to the name, which must outlive this object; the fixture passes
    // string literals.
    ScopedVariable(char const* name, std::string const& value)
        : m_name(name)
    {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned.
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        // A variable that did not exist before is removed again; setting it to an empty string
        // would leave it visible to later tests.
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

// Each test gets its own folder, keys and service, with version 1.0.0 already installed by the
// real script. A test then offers a package, builds the Updater and checks; host, sync and
// preferences are fakes, so the phases, sync calls and restarts can be compared afterwards.
class UpdateEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = dev::DevServiceFixture::start();
        ASSERT_TRUE(started) << started.error().to_string();
        service = std::move(*started);
        // A fatal assertion only leaves the helper it stands in, so the wrapper is needed to end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(install_first_version());
    }

    void TearDown() override
    {
        // The updater is null in a test that never called make_updater. Otherwise background work
        // has to end before the members go, since the restart callback holds a pointer to this
        // fixture.
        if (updater) {
            updater->stop();
            EXPECT_TRUE(updater->wait_for_background(60s));
        }
    }

    // The same path as XDG_DATA_HOME below, so the scripts and programs started by a test stay
    // inside its temporary folder.
    fs::path data_home() const { return folder.path() / "data"; }
    fs::path root() const { return data_home() / "tarvik-drive"; }
    // The started test program writes its version and arguments here, which shows which version
    // really ran.
    fs::path report() const { return folder.path() / "report"; }

    // scripts/package of the test program as `version` behaving as `mode`. scripts/package
    // refuses a program that does not report its version, so such a package is made by hand:
    // packed as a sound one, then its behaviour swapped.
    fs::path package(std::string const& version, std::string const& mode)
    {
        auto behaviour = folder.path() / ("behaviour-" + version + "-" + mode);
        // One line of version and mode, such as "2.0.0 crash". For wrong-version the first packing
        // says "2.0.0 normal", which lets scripts/package accept it.
        test::write_file(behaviour, version + " " + (mode == "wrong-version" ? "normal" : mode) + "\n");
        auto output = folder.path() / ("packages-" + mode);
        run_script({ "package", "--version", version, "--binary", DRIVE_UPDATE_TEST_PROGRAM, "--add",
            behaviour.string() + ":share/tarvik-drive-test/behaviour", "--output", output.string() });
        auto made = output / ("tarvik-drive-" + version + "-linux-x86_64.tar.zst");
        if (mode == "wrong-version") {
            auto unpacked = folder.path() / ("unpacked-" + version);
            fs::create_directories(unpacked);
            run_tool({ "/usr/bin/tar", "--zstd", "-xf", made.string(), "-C", unpacked.string() });
            test::write_file(unpacked / "share/tarvik-drive-test/behaviour", version + " " + mode + "\n");
            // Overwrites the archive under the same name, so the returned path holds the changed
            // behaviour. The signature is made later, in offer, and therefore matches these bytes.
            run_tool({ "/usr/bin/tar", "--zstd", "-cf", made.string(), "-C", unpacked.string(), "." });
        }
        return made;
    }

    // Returns void because gtest's fatal assertions require it. A failure here does not stop
    // package, which still returns a path; the test stops at the ASSERT_NO_FATAL_FAILURE around
    // its call.
    void run_tool(std::vector<std::string> const& arguments)
    {
        auto run = run_bounded(arguments, 120s, 1 << 16);
        ASSERT_TRUE(run) << run.error().to_string();
        ASSERT_TRUE(run->exited && run->exit_status == 0) << arguments[0] << ": " << run->output;
    }

    // Runs scripts/<arguments[0]> with the remaining arguments.
    void run_script(std::vector<std::string> arguments)
    {
        // The script path is completed before bash is put in front: { "install", file } becomes {
        // "/bin/bash", ".../scripts/install", file }. The script is then element 1, which the
        // failure message names.
        arguments[0] = std::string(DRIVE_SOURCE_DIR) + "/scripts/" + arguments[0];
        arguments.insert(arguments.begin(), "/bin/bash");
        auto run = run_bounded(arguments, 120s, 1 << 16);
        ASSERT_TRUE(run) << run.error().to_string();
        ASSERT_TRUE(run->exited && run->exit_status == 0) << arguments[1] << ": " << run->output;
    }

    void install_first_version()
    {
        auto first = package("1.0.0", "normal");
        ASSERT_NO_FATAL_FAILURE(run_script({ "install", first.string() }));
    }

    // Serves `package` signed as the offer of `version`, required so that it installs at once.
    void offer(fs::path const& package, std::string const& version)
    {
        auto bytes = test::read_file(package);
        // The package is put on the service before the manifest that points to it, so a check
        // cannot find an offer whose download is missing.
        ASSERT_TRUE(service->put_package(package.filename().string(), bytes));
        OrderedJson manifest = OrderedJson::object();
        manifest["version"] = version;
        manifest["required"] = true;
        manifest["platforms"] = { { "linux-x86_64",
            { { "url", service->package_url(package.filename().string()) }, { "signature", test::base64(keys.sign_file(package)) } } } };
        ASSERT_TRUE(service->set_update(write_json(manifest)));
    }

    // The Updater of the running version 1, as the installed program would build it.
    void make_updater()
    {
        UpdaterSettings settings;
        settings.public_key = keys.update_key();
        settings.installer = SelfInstall(root(), root() / "current/bin/tarvik-drive");
        ASSERT_TRUE(settings.installer->is_installed());
        // Starts through the version 1 path although `current` already names version 2, so the
        // program itself has to hand over to the new version. The result lands in `restarted`,
        // which the tests read after wait_for_background.
        host->on_restart = [this] { restarted = start_program(root() / "versions/1.0.0/bin/tarvik-drive", { "--restart", "--hidden" }); };
        updater = Updater::create(host, service->base_url(), "1.0.0", preferences, sync, settings);
    }

    // Runs an installed program as a start of the application would.
    std::optional<BoundedRunResult> start_program(fs::path const& program, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), program.string());
        auto run = run_bounded(arguments, 60s, 1 << 16);
        // No value means the program could not be run at all; a crash still gives a value, with
        // `exited` false.
        return run ? std::optional(*run) : std::nullopt;
    }

    // Gives the target as stored in the link, such as "versions/1.0.0", without resolving it. A
    // missing link and a file that is no link both give "(none)".
    std::string link_of(char const* name) const
    {
        std::error_code error;
        auto target = fs::read_symlink(root() / name, error);
        return error ? "(none)" : target.string();
    }

    std::vector<std::string> versions() const
    {
        std::vector<std::string> names;
        for (auto const& entry : fs::directory_iterator(root() / "versions"))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared first because the two variables below take their paths from it, and so destroyed
    // last. The variables are set before SetUp runs, so the install script already inherits them.
    test::TempFolder folder { "update-e2e" };
    ScopedVariable data_variable { "XDG_DATA_HOME", (folder.path() / "data").string() };
    ScopedVariable report_variable { "TARVIK_TEST_REPORT", (folder.path() / "report").string() };
    test::MinisignKeys keys;
    std::unique_ptr<dev::DevServiceFixture> service;
    std::shared_ptr<test::FakeHost> host = std::make_shared<test::FakeHost>();
    std::shared_ptr<test::FakeSync> sync = std::make_shared<test::FakeSync>();
    std::shared_ptr<test::FakePreferences> preferences = std::make_shared<test::FakePreferences>();
    std::shared_ptr<Updater> updater;
    std::optional<BoundedRunResult> restarted;
};

TEST_F(UpdateEndToEnd, TheInstallScriptSetsUpCurrentAndTheDesktopEntry)
{
    EXPECT_EQ(link_of("current"), "versions/1.0.0");
    EXPECT_EQ(link_of("previous"), "(none)");
    auto entry = test::read_file(data_home() / "applications/com.velmora.drive.desktop");
    // The entry starts the program through `current`, so it stays right when an update moves that
    // link.
    EXPECT_NE(entry.find("Exec=\"" + (root() / "current/bin/tarvik-drive").string() + "\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/tarvik-drive;"), std::string::npos);
    auto started = start_program(root() / "current/bin/tarvik-drive", { "--hidden" });
    ASSERT_TRUE(started && started->exited && started->exit_status == 0);
    EXPECT_EQ(test::read_file(report()), "1.0.0 --hidden\n");
}

TEST_F(UpdateEndToEnd, VersionOneIsReplacedAndTheRestartRunsVersionTwo)
{
    // The package is built inside the macro's statement, so a failure while packing also ends the
    // test here.
    ASSERT_NO_FATAL_FAILURE(offer(package("2.0.0", "normal"), "2.0.0"));
    ASSERT_NO_FATAL_FAILURE(make_updater());
    updater->check_now();
    ASSERT_TRUE(updater->wait_for_background(120s));
    EXPECT_EQ(host->phases(), (std::vector<std::string> { "checking", "downloading", "ready", "installing" }));
    // Sync is not started again after a successful installation, because the restarted process
    // takes over.
    EXPECT_EQ(sync->calls(), (std::vector<std::string> { "pause", "stop" }));
    ASSERT_EQ(host->restarts(), 1);
    ASSERT_TRUE(restarted);
    EXPECT_TRUE(restarted->exited && restarted->exit_status == 0);
    // The restarted process is version 2, with the process's own arguments.
    EXPECT_EQ(test::read_file(report()), "2.0.0 --hidden\n");
    EXPECT_EQ(link_of("current"), "versions/2.0.0");
    EXPECT_EQ(link_of("previous"), "versions/1.0.0");
    EXPECT_FALSE(fs::exists(root() / "pending-update.json")); // its setup finished
    // Version 1.0.0 stays on disk because `previous` still points to it.
    EXPECT_EQ(versions(), (std::vector<std::string> { "1.0.0", "2.0.0" }));
}

TEST_F(UpdateEndToEnd, AVersionTwoThatReportsAnotherVersionLeavesVersionOne)
{
    ASSERT_NO_FATAL_FAILURE(offer(package("2.0.0", "wrong-version"), "2.0.0"));
    ASSERT_NO_FATAL_FAILURE(make_updater());
    updater->check_now();
    ASSERT_TRUE(updater->wait_for_background(120s));
    EXPECT_EQ(host->phases(), (std::vector<std::string> { "checking", "downloading", "ready", "installing", "failed" }));
    // The quoted text is what the new program printed, so the installation fails on the program's
    // own answer although the manifest and signature agree on 2.0.0.
    EXPECT_EQ(host->statuses().back()["message"], "the new version reports \"Tarvik Drive 0.0.0\" instead of 2.0.0");
    // The failure comes after sync was stopped, so the closing "start" shows that the running
    // version resumes its work.
    EXPECT_EQ(sync->calls(), (std::vector<std::string> { "pause", "stop", "start" }));
    EXPECT_EQ(host->restarts(), 0);
    EXPECT_EQ(link_of("current"), "versions/1.0.0");
    // The folder of the rejected version is removed, not just left unlinked.
    EXPECT_EQ(versions(), (std::vector<std::string> { "1.0.0" }));
    auto started = start_program(root() / "current/bin/tarvik-drive", {});
    ASSERT_TRUE(started && started->exited && started->exit_status == 0);
    EXPECT_EQ(test::read_file(report()), "1.0.0\n");
}

TEST_F(UpdateEndToEnd, AVersionTwoThatCrashesAtEveryStartIsRolledBackOnItsThirdStart)
{
    ASSERT_NO_FATAL_FAILURE(offer(package("2.0.0", "crash"), "2.0.0"));
    ASSERT_NO_FATAL_FAILURE(make_updater());
    updater->check_now();
    ASSERT_TRUE(updater->wait_for_background(120s));
    ASSERT_EQ(host->restarts(), 1);
    // The restart was the first start of version 2; it crashed.
    ASSERT_TRUE(restarted);
    // A crash ends the process by a signal, so there is no exit status to compare.
    EXPECT_FALSE(restarted->exited);
    EXPECT_EQ(link_of("current"), "versions/2.0.0");

    auto second = start_program(root() / "current/bin/tarvik-drive", { "--hidden" });
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->exited);
    // Two crashed starts, the restart and this one, are not yet enough to roll back.
    EXPECT_EQ(link_of("current"), "versions/2.0.0");
    EXPECT_FALSE(fs::exists(report()));

    // The third start goes back to version 1, which runs in its place and finishes its setup.
    auto third = start_program(root() / "current/bin/tarvik-drive", { "--hidden" });
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->exited && third->exit_status == 0);
    // The report holds the --hidden given to the third start, so the arguments survive the change
    // of program.
    EXPECT_EQ(test::read_file(report()), "1.0.0 --hidden\n");
    EXPECT_EQ(link_of("current"), "versions/1.0.0");
    EXPECT_FALSE(fs::exists(root() / "pending-update.json"));
    // The version that kept crashing is deleted by the rollback.
    EXPECT_EQ(versions(), (std::vector<std::string> { "1.0.0" }));
}

}
}
