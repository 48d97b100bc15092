/*
 * Runs the updater from check to installation against a local development service, with signed
 * packages and an install folder on disk, while fakes record the announced events, the sync calls
 * and the restarts. A typical test creates an updater, publishes an offer, triggers a check or a
 * command and compares the recorded phases in order. check_now does its check on the calling
 * thread, but commands, channel changes and required installations go on in the background, so
 * wait_for_background must come before their results are read. The fixture's host, sync and
 * service outlive a replaced updater, which is why tests that create several look only at the
 * newest part of the record.
 */
#include "desktop/updater/updater.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "core/util/time.h"
#include "desktop/updater/update_commands.h"
#include "devservice/dev_service_fixture.h"
#include "tests/support/update_test_support.h"
#include "tests/support/updater_fakes.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHost;
using test::FakePreferences;
using test::FakeSync;

// The last eight hex digits, 7d0, are 2000, and 2000 modulo 1800 gives this installation a delay
// of 200 seconds in the schedule. Tests of short periods therefore need another id.
constexpr char const* install_id = "0190a1b2-c3d4-7e5f-8a9b-0c1d000007d0";

// The archive has the same bin/tarvik-drive layout as the version folder that SetUp writes, and
// the 0755 mode makes the script executable once unpacked.
std::string package_of(std::string const& version)
{
    return test::make_archive({ { .path = "bin/tarvik-drive", .content = test::version_script("Tarvik Drive " + version), .mode = 0755 } });
}

// Fields left unset are left out of the manifest altogether, so a test can tell a missing
// `required` or `channel` from one that is present with a value.
struct OfferSpec {
    std::string version = "1.2.4";
    std::string notes = "Faster sync";
    std::optional<bool> required;
    std::optional<bool> rollback;
    std::optional<std::string> channel;
    std::optional<std::string> package;   // default: a package of `version`
    std::optional<std::string> url;       // default: the development service's package URL
    bool tamper = false;                  // serve other bytes than those signed
};

class UpdaterTest : public ::testing::Test {
protected:
    // One key pair serves the whole suite. settings() hands its public half to the updater and
    // publish() signs with it, so both must use the same pair for an offer to verify.
    static void SetUpTestSuite() { keys = new test::MinisignKeys(); }
    static void TearDownTestSuite()
    {
        delete keys;
        keys = nullptr;
    }

    void SetUp() override
    {
        auto started = dev::DevServiceFixture::start();
        ASSERT_TRUE(started) << started.error().to_string();
        service = std::move(*started);
        // The installed version has to be in place before the link, because its folders hold the
        // link. The link's target is relative, and link_of later returns it just as written here.
        test::write_file(root() / "versions/1.2.3/bin/tarvik-drive", test::version_script("Tarvik Drive 1.2.3"), fs::perms(0755));
        fs::create_directory_symlink("versions/1.2.3", root() / "current");
    }

    void TearDown() override
    {
        // The fake is released first: a test that ends early may leave the installation thread
        // held in its pause, and wait_for_background would then run into its 60 seconds. The
        // updater itself may be gone, since one test resets it.
        if (sync)
            sync->release();
        if (updater) {
            updater->stop();
            EXPECT_TRUE(updater->wait_for_background(60s));
        }
    }

    fs::path root() const { return folder.path() / "tarvik-drive"; }

    UpdaterSettings settings() const
    {
        UpdaterSettings settings;
        settings.public_key = keys->update_key();
        // The second path is the running program. It lies inside the install root here, which an
        // installation requires; tests that need a failing installation pass a path outside it.
        settings.installer = SelfInstall(root(), root() / "versions/1.2.3/bin/tarvik-drive");
        return settings;
    }

    // Replaces the updater and gives the new one the host, sync and preferences that the fixture
    // holds at this moment. A test that swaps one of these must do so before calling make, or the
    // running updater keeps the old one. An empty api_base means the development service.
    void make(UpdaterSettings settings, std::string api_base = "", std::string version = "1.2.3")
    {
        updater = Updater::create(host, api_base.empty() ? service->base_url() : api_base, version, preferences, sync, std::move(settings));
    }
    void make() { make(settings()); }

    // Publishes an offer: the package on the development service and the manifest naming it.
    void publish(OfferSpec const& spec)
    {
        auto package = spec.package.value_or(package_of(spec.version));
        auto name = "tarvik-drive-" + spec.version + "-linux-x86_64.tar.zst";
        // Signing comes before tampering, so the signature belongs to the good bytes. Flipping the
        // lowest bit of the middle byte keeps the length the same and leaves the signature check
        // to notice the change.
        auto signature = keys->sign(package);
        if (spec.tamper)
            package[package.size() / 2] ^= 1;
        ASSERT_TRUE(service->put_package(name, package));
        OrderedJson manifest = OrderedJson::object();
        manifest["version"] = spec.version;
        manifest["notes"] = spec.notes;
        manifest["pub_date"] = "2024-03-01T12:00:00Z";
        manifest["platforms"] = { { "linux-x86_64", { { "url", spec.url.value_or(service->package_url(name)) }, { "signature", test::base64(signature) } } } };
        if (spec.required)
            manifest["required"] = *spec.required;
        if (spec.rollback)
            manifest["rollback"] = *spec.rollback;
        if (spec.channel)
            manifest["channel"] = *spec.channel;
        ASSERT_TRUE(service->set_update(write_json(manifest)));
    }

    // Gives the link's stored target without resolving it, and \"(none)\" when it cannot be read,
    // so that a missing link shows up as a failed comparison rather than an exception.
    std::string link_of(char const* name) const
    {
        std::error_code error;
        auto target = fs::read_symlink(root() / name, error);
        return error ? "(none)" : target.string();
    }

    static test::MinisignKeys* keys;
    test::TempFolder folder { "updater" };
    std::unique_ptr<dev::DevServiceFixture> service;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
    std::shared_ptr<FakePreferences> preferences = std::make_shared<FakePreferences>(install_id);
    // Declared last, so the fixture lets go of the updater before the service and the temporary
    // folder are destroyed.
    std::shared_ptr<Updater> updater;
};

test::MinisignKeys* UpdaterTest::keys = nullptr;

using Phases = std::vector<std::string>;

TEST_F(UpdaterTest, NoUpdateEndsUpToDateWithTheCheckStamped)
{
    make();
    EXPECT_EQ(update_status_command(*updater), R"({"currentVersion":"1.2.3","channel":"stable","lastCheckedAt":null,"phase":"idle"})");
    EXPECT_TRUE(host->payloads().empty()); // creating announces nothing
    auto before = now_ms();
    updater->check_now();
    EXPECT_EQ(host->phases(), (Phases { "checking", "upToDate" }));
    auto statuses = host->statuses();
    // The time is stamped when the check ends: `checking` still carries null, and the status that
    // follows carries a time no earlier than the one taken before the call.
    EXPECT_TRUE(statuses[0]["lastCheckedAt"].is_null());
    EXPECT_GE(statuses[1]["lastCheckedAt"].get<int64_t>(), before);
    EXPECT_EQ(host->event_names(), (std::vector<std::string> { "update://status", "update://status" }));
    EXPECT_EQ(service->update_requests().value(),
        (std::vector<std::string> { "platform=linux-x86_64&version=1.2.3&channel=stable&install=" + std::string(install_id) }));
}

TEST_F(UpdaterTest, FailuresBecomeTheFailedPhaseWithTheirOwnText)
{
    make();
    // The fault answers one request only, which lets the second check below reach the service and
    // end normally.
    ASSERT_TRUE(service->add_fault({ .method = "GET", .path = "/v1/desktop/update", .status = 500, .times = 1 }));
    updater->check_now();
    EXPECT_EQ(host->phases(), (Phases { "checking", "failed" }));
    auto failed = host->statuses().back();
    EXPECT_EQ(failed["message"], "Could not fetch a valid release JSON from the remote");
    EXPECT_TRUE(failed["lastCheckedAt"].is_number_integer());
    // The five members are currentVersion, channel, lastCheckedAt, phase and message, so nothing
    // of an earlier phase is carried along.
    EXPECT_EQ(failed.size(), 5u); // only "message" beside "phase"

    // A failed phase does not stop the next check.
    updater->check_now();
    EXPECT_EQ(host->phases().back(), "upToDate");
}

TEST_F(UpdaterTest, AnInsecureApiBaseFailsWithoutChecking)
{
    make(settings(), "http://10.1.1.1");
    updater->check_now();
    // `checking` is missing because the address is refused before the check is announced. The
    // attempt is stamped all the same.
    EXPECT_EQ(host->phases(), (Phases { "failed" }));
    EXPECT_EQ(host->statuses()[0]["message"], "Insecure");
    EXPECT_TRUE(host->statuses()[0]["lastCheckedAt"].is_number_integer());
}

TEST_F(UpdaterTest, ARequiredNewerOfferIsDownloadedAndInstalledWithSyncStopped)
{
    make();
    // `required` carries the check on into an installation without a command from the user. That
    // part runs in the background, hence the wait before the phases are read.
    publish({ .required = true });
    updater->check_now();
    ASSERT_TRUE(updater->wait_for_background(60s));
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready", "installing" }));
    auto payloads = host->payloads();
    // The closing brace is part of the searched text, which proves that `version` is the last
    // member and that no notes or flags follow in this phase.
    EXPECT_NE(payloads[1].find(R"("phase":"downloading","version":"1.2.4"})"), std::string::npos) << payloads[1];
    EXPECT_NE(payloads[2].find(R"("phase":"ready","version":"1.2.4","notes":"Faster sync","required":true,"rollback":false})"),
        std::string::npos)
        << payloads[2];
    EXPECT_NE(payloads[3].find(R"("phase":"installing","version":"1.2.4"})"), std::string::npos) << payloads[3];
    // Sync is paused and then stopped, with no start afterwards, because a successful installation
    // ends in a restart of the program.
    EXPECT_EQ(sync->calls(), (std::vector<std::string> { "pause", "stop" }));
    EXPECT_EQ(host->restarts(), 1);
    EXPECT_EQ(link_of("current"), "versions/1.2.4");
    EXPECT_EQ(link_of("previous"), "versions/1.2.3");
}

TEST_F(UpdaterTest, ATamperedPackageIsNeverReady)
{
    make();
    publish({ .required = true, .tamper = true });
    updater->check_now();
    ASSERT_TRUE(updater->wait_for_background(60s));
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "failed" }));
    EXPECT_EQ(host->statuses().back()["message"], "the package's signature does not verify with the update key");
    EXPECT_EQ(updater->ready_version(), std::nullopt);
    // With no package held this call must do nothing: the link stays on 1.2.3 and sync is neither
    // paused nor stopped, even though the offer was a required one.
    updater->install_pending(); // nothing is held
    EXPECT_EQ(link_of("current"), "versions/1.2.3");
    EXPECT_TRUE(sync->calls().empty());
}

TEST_F(UpdaterTest, ManifestsAndDownloadsThatCannotBeUsed)
{
    // Each case prepares the service through `arrange` and names the phases that must follow. An
    // empty message with a `failed` phase asks merely for some text, for errors whose wording is
    // not fixed here.
    struct Case {
        char const* name;
        std::function<void()> arrange;
        Phases phases;
        std::string message;
    };
    // An offer that can be read but does not apply, such as one for another channel or one with an
    // unusable version or address, ends in `upToDate`; a manifest that cannot be understood ends
    // in `failed`. Trouble with the package itself shows only after `downloading`. The endless
    // manifest holds 2 << 20, or 2097152, filler bytes, twice the limit of 1048576.
    Case const cases[] = {
        { "package gone", [&] { publish({}); ASSERT_TRUE(service->add_fault({ .path = "/v1/desktop/packages/", .status = 404, .times = 1 })); },
            { "checking", "downloading", "failed" }, "`Download request failed with status: 404 Not Found`" },
        { "insecure package address", [&] { publish({ .url = "http://example.com/p.tar.zst" }); }, { "checking", "upToDate" }, "" },
        { "beta offer to a stable client", [&] { publish({ .channel = "beta" }); }, { "checking", "upToDate" }, "" },
        { "not newer", [&] { publish({ .version = "1.2.3" }); }, { "checking", "upToDate" }, "" },
        { "bad version", [&] { publish({ .version = "v1.2.4" }); }, { "checking", "upToDate" }, "" },
        { "unknown channel", [&] { publish({ .channel = "Beta" }); }, { "checking", "failed" },
            "unknown variant `Beta` for `channel` in offer, expected `stable` or `beta`" },
        { "no entry for this platform", [&] { ASSERT_TRUE(service->set_update(R"({"version":"1.2.4","platforms":{"windows-x86_64":{"url":"https://x","signature":"s"}}})")); },
            { "checking", "failed" }, "the release JSON has no platform entry for linux-x86_64" },
        { "unreadable date", [&] { ASSERT_TRUE(service->set_update(R"({"version":"1.2.4","pub_date":"yesterday","url":"https://x","signature":"s"})")); },
            { "checking", "failed" }, "the release JSON's `pub_date` is not a date and time" },
        { "manifest cut short", [&] { publish({}); ASSERT_TRUE(service->add_fault({ .path = "/v1/desktop/update", .cut_after_bytes = 10, .times = 1 })); },
            { "checking", "failed" }, "" },
        { "redirect to a plain remote address", [&] {
             publish({});
             ASSERT_TRUE(service->add_redirect("/v1/desktop/packages/tarvik-drive-1.2.4-linux-x86_64.tar.zst", "http://10.1.1.1/p", 302, 1));
         },
            { "checking", "downloading", "failed" }, "Insecure redirect" },
        { "redirect cycle", [&] {
             publish({});
             // The path is redirected to itself with no count, so it keeps answering with the
             // redirect until the updater gives up.
             auto path = "/v1/desktop/packages/tarvik-drive-1.2.4-linux-x86_64.tar.zst";
             ASSERT_TRUE(service->add_redirect(path, path));
         },
            { "checking", "downloading", "failed" }, "too many redirects" },
        { "endless manifest", [&] { ASSERT_TRUE(service->set_update(R"({"version":"1.2.4","notes":")" + std::string(2 << 20, 'n') + R"("})")); },
            { "checking", "failed" }, "the answer is larger than 1048576 bytes" },
        { "redirect of the check to a plain remote address", [&] { ASSERT_TRUE(service->add_redirect("/v1/desktop/update", "http://10.1.1.1/u", 307, 1)); },
            { "checking", "failed" }, "Insecure redirect" },
    };
    for (auto const& item : cases) {
        make();
        // Clears the offer of the previous case, since several cases set up only a fault or a
        // redirect and must not meet an older manifest.
        ASSERT_TRUE(service->set_update(std::nullopt));
        item.arrange();
        // The host is shared by all cases and keeps adding to its record, so the count before the
        // check marks where this case's phases begin.
        auto before = host->phases().size();
        updater->check_now();
        auto phases = host->phases();
        phases.erase(phases.begin(), phases.begin() + long(before));
        EXPECT_EQ(phases, item.phases) << item.name;
        auto last = host->statuses().back();
        if (!item.message.empty())
            EXPECT_EQ(last["message"], item.message) << item.name;
        else if (item.phases.back() == "failed")
            EXPECT_FALSE(last["message"].get<std::string>().empty()) << item.name;
        EXPECT_EQ(updater->ready_version(), std::nullopt) << item.name;
        ASSERT_TRUE(updater->wait_for_background(60s));
        // Redirects without a count would stay in force; the cycle on the 1.2.4 package, for one,
        // would catch a later case that publishes the same name.
        EXPECT_TRUE(service->clear_redirects());
        EXPECT_TRUE(service->clear_faults());
    }
}

TEST_F(UpdaterTest, RedirectsBetweenAllowedAddressesAreFollowed)
{
    make();
    publish({});
    auto name = std::string("tarvik-drive-1.2.4-linux-x86_64.tar.zst");
    // Two redirects are followed. The check is sent once to its own path with a query, and since
    // that redirect counts for one request, the second one gets the manifest. The package address
    // `moved` leads on to the package stored by the first publish.
    ASSERT_TRUE(service->add_redirect("/v1/desktop/packages/moved", service->package_url(name)));
    ASSERT_TRUE(service->add_redirect("/v1/desktop/update", "/v1/desktop/update?again", 302, 1));
    publish({ .url = service->base_url() + "/v1/desktop/packages/moved" });
    updater->check_now();
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready" }));
    EXPECT_EQ(updater->ready_version(), "1.2.4");
}

TEST_F(UpdaterTest, APackageIsAbortedWhenItStallsNotWhenItIsSlow)
{
    auto slow = settings();
    // The package pauses for 1000 ms after 100 bytes. That is over three times this 300 ms limit
    // but well inside the 3 s stall window, so the download must finish.
    slow.request_timeout = 300ms;  // the manifest's whole-request limit
    slow.stall_window = 3s;
    make(slow);
    publish({});
    // Held for longer than the request limit, yet never slower than the rule for 3 s.
    ASSERT_TRUE(service->add_fault({ .path = "/v1/desktop/packages/", .times = 1, .stall_after_bytes = 100, .stall_ms = 1000 }));
    updater->check_now();
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready" }));

    auto stalled = settings();
    // Now the pause of 6000 ms is longer than the 1 s window, and the download must be given up.
    stalled.stall_window = 1s;
    make(stalled);
    ASSERT_TRUE(service->add_fault({ .path = "/v1/desktop/packages/", .times = 1, .stall_after_bytes = 100, .stall_ms = 6000 }));
    updater->check_now();
    auto phases = host->phases();
    // The host still holds the three phases of the slow download, so only the last three are
    // compared.
    EXPECT_EQ(Phases(phases.end() - 3, phases.end()), (Phases { "checking", "downloading", "failed" }));
    EXPECT_NE(host->statuses().back()["message"].get<std::string>().find("Operation too slow"), std::string::npos)
        << host->statuses().back()["message"];
}

TEST_F(UpdaterTest, TheBuildsKeyIsTheDefault)
{
    EXPECT_EQ(UpdaterSettings {}.public_key, built_in_update_key());
    auto defaults = UpdaterSettings {};
    // The default settings know nothing of the temporary folder, so the installer is taken from
    // the fixture and the key is the one thing left at its default.
    defaults.installer = settings().installer;
    make(defaults);
    // DRIVE_UPDATE_PUBKEY is empty unless the build is given a key.
    EXPECT_EQ(phase_name(updater->status().phase), built_in_update_key().empty() ? "disabled" : "idle");
}

TEST_F(UpdaterTest, WithoutAKeyNothingRunsButTheChannelStillChanges)
{
    auto no_key = settings();
    // A key of nothing but white space counts as no key, the same as an empty one.
    no_key.public_key = "  \n";
    make(no_key);
    EXPECT_EQ(phase_name(updater->status().phase), "disabled");
    updater->start();
    update_check_command(*updater);
    update_install_command(*updater);
    ASSERT_TRUE(updater->wait_for_background(30s));
    // After the commands, the direct call is tried as well: none of them may announce a phase or
    // send a request while the updater is disabled.
    updater->check_now();
    EXPECT_TRUE(host->payloads().empty());
    EXPECT_TRUE(service->update_requests().value().empty());

    // The change is stored and announced once, with the phase still `disabled` and lastCheckedAt
    // still null, as no check follows it.
    ASSERT_TRUE(update_set_channel_command(*updater, *parse_json(R"({"channel":"beta"})")));
    EXPECT_EQ(preferences->snapshot().channel, Channel::Beta);
    EXPECT_EQ(preferences->saves(), 1);
    EXPECT_EQ(host->payloads(), (std::vector<std::string> { R"({"currentVersion":"1.2.3","channel":"beta","lastCheckedAt":null,"phase":"disabled"})" }));

    // A wrong case, null, a missing member, a number and a body that is no object are refused
    // alike. The unchanged counts of saves and events below show that the refusal comes before
    // anything is stored or announced.
    for (char const* bad : { R"({"channel":"Beta"})", R"({"channel":null})", R"({})", R"({"channel":1})", "[]" }) {
        auto refused = update_set_channel_command(*updater, *parse_json(bad));
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().message().starts_with("invalid args `channel` for command `update_set_channel`")) << refused.error().message();
    }
    EXPECT_EQ(preferences->saves(), 1);
    EXPECT_EQ(host->payloads().size(), 1u);
    ASSERT_TRUE(updater->wait_for_background(30s));
    EXPECT_EQ(host->payloads().size(), 1u);
}

TEST_F(UpdaterTest, AChannelChangeInReadyDropsThePackageAndChecksAgain)
{
    make();
    // `required` is unset, so the check stops at `ready` and holds the package until somebody asks
    // for the installation.
    publish({});
    updater->check_now();
    ASSERT_EQ(updater->ready_version(), "1.2.4");
    // The listener is added after the first check, so its first entry belongs to the `idle`
    // announcement. By then the package must already be gone, or a listener that asks for the
    // ready version would still offer it.
    std::vector<std::optional<std::string>> tray_versions;
    updater->on_status([&](UpdateStatus const&) { tray_versions.push_back(updater_ready_version(*updater)); });

    EXPECT_TRUE(service->set_update(std::nullopt)); // the check after the change finds nothing
    updater->set_channel(Channel::Beta);
    ASSERT_TRUE(updater->wait_for_background(60s));
    auto statuses = host->statuses();
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses[3]["phase"], "idle");
    EXPECT_EQ(statuses[3]["channel"], "beta");
    EXPECT_EQ(statuses[3]["lastCheckedAt"], statuses[2]["lastCheckedAt"]); // stamped by checks only
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready", "idle", "checking", "upToDate" }));
    ASSERT_FALSE(tray_versions.empty());
    EXPECT_EQ(tray_versions[0], std::nullopt); // the tray's restart entry goes with the announcement
    EXPECT_TRUE(service->update_requests().value().back().find("channel=beta") != std::string::npos);
    updater->install_pending();
    EXPECT_EQ(link_of("current"), "versions/1.2.3"); // nothing was left to install
}

TEST_F(UpdaterTest, InstallationAndQuitRaceWithExactlyOneTaker)
{
    make();
    publish({});
    updater->check_now();
    ASSERT_EQ(updater->ready_version(), "1.2.4");
    // The fake keeps the installation thread inside its pause. The phase is then `installing`
    // while the package has not yet been taken, which is the gap the quit sequence has to win
    // here.
    sync->hold_pause();
    update_install_command(*updater);
    update_install_command(*updater); // a second request finds `installing` and ends at once
    ASSERT_TRUE(sync->wait_for_pause());
    // While the installation waits for sync, a channel change keeps the phase and the package.
    updater->set_channel(Channel::Beta);
    EXPECT_EQ(phase_name(updater->status().phase), "installing");
    // The quit sequence takes the package and installs it.
    updater->install_pending();
    EXPECT_EQ(link_of("current"), "versions/1.2.4");
    sync->release();
    ASSERT_TRUE(updater->wait_for_background(60s));
    // The second `installing` is not a second installation: it is the channel change announcing
    // the new channel with the phase kept.
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready", "installing", "installing" }));
    EXPECT_EQ(host->restarts(), 0); // the installation thread found no package
    // There is no `start`, since losing the package to the quit sequence is not a failed
    // installation and sync should stay down.
    EXPECT_EQ(sync->calls(), (std::vector<std::string> { "pause", "stop" }));
    update_install_command(*updater); // not ready: nothing happens
    ASSERT_TRUE(updater->wait_for_background(60s));
    EXPECT_EQ(host->phases().size(), 5u);
}

TEST_F(UpdaterTest, AFailedInstallationRestartsSyncWithAClearText)
{
    auto elsewhere = settings();
    elsewhere.installer = SelfInstall(root(), "/usr/lib/tarvik-drive/tarvik-drive"); // a distribution's copy
    make(elsewhere);
    publish({});
    updater->check_now();
    update_install_command(*updater);
    ASSERT_TRUE(updater->wait_for_background(60s));
    EXPECT_EQ(host->phases(), (Phases { "checking", "downloading", "ready", "installing", "failed" }));
    auto message = host->statuses().back()["message"].get<std::string>();
    EXPECT_NE(message.find("does not run from its own install folder"), std::string::npos) << message;
    // The installation fails after sync was stopped, so sync has to be started again or the user
    // would be left without it.
    EXPECT_EQ(sync->calls(), (std::vector<std::string> { "pause", "stop", "start" }));
    EXPECT_EQ(host->restarts(), 0);
    EXPECT_EQ(updater->ready_version(), std::nullopt);
    updater->install_pending(); // the package went with the failure
    EXPECT_EQ(link_of("current"), "versions/1.2.3");
}

TEST_F(UpdaterTest, ChecksRacingEachOtherNeverOverwriteReady)
{
    make();
    // Each round sends 6 times 4, or 24, check commands. One of them may carry the offer to
    // `ready`; the others must end without touching the status once that has happened.
    for (int round = 0; round < 6; ++round) {
        publish({});
        auto before = host->phases().size();
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 4; ++j)
                    update_check_command(*updater);
            });
        for (auto& thread : threads)
            thread.join();
        ASSERT_TRUE(updater->wait_for_background(60s));
        auto phases = host->phases();
        phases.erase(phases.begin(), phases.begin() + long(before));
        // Once `ready` is announced the package is held and nothing else may be announced after it.
        auto ready = std::find(phases.begin(), phases.end(), "ready");
        ASSERT_NE(ready, phases.end()) << "round " << round;
        // Nothing may follow `ready` in this round's phases, for a late `checking` or `upToDate`
        // would hide a package that is still held.
        EXPECT_EQ(ready + 1, phases.end()) << "round " << round << ": " << ::testing::PrintToString(phases);
        EXPECT_EQ(updater->ready_version(), "1.2.4");
        // Back to a phase in which checks run: no offer, then a channel change.
        ASSERT_TRUE(service->set_update(std::nullopt));
        // The channel is already stable, yet setting it again still drops the package and checks
        // once more. The offer is withdrawn first, or that check would bring `ready` straight
        // back.
        updater->set_channel(Channel::Stable);
        ASSERT_TRUE(updater->wait_for_background(60s));
    }
}

TEST_F(UpdaterTest, InstallationsRacingChannelChangesNeverLeaveSyncStopped)
{
    // An installer that always fails, so each round ends in `failed` with sync started again.
    auto elsewhere = settings();
    elsewhere.installer = SelfInstall(root(), "/opt/elsewhere/bin/tarvik-drive");
    make(elsewhere);
    publish({});
    for (int round = 0; round < 16; ++round) {
        updater->check_now();
        ASSERT_EQ(updater->ready_version(), "1.2.4");
        // Even rounds set stable and odd rounds set beta, at the same time as the installation
        // below. The offer names no channel, so it suits both and can become ready in either kind
        // of round.
        std::thread changer([&] { updater->set_channel(round % 2 ? Channel::Beta : Channel::Stable); });
        updater->install_in_background();
        changer.join();
        ASSERT_TRUE(updater->wait_for_background(60s));
        auto phase = std::string(phase_name(updater->status().phase));
        // With the background work finished, a phase left at `installing` would mean that nobody
        // is going to move the updater on.
        EXPECT_NE(phase, "installing") << "round " << round;
        if (phase == "ready")
            updater->set_channel(Channel::Stable); // the channel change's own check found the offer again
        ASSERT_TRUE(updater->wait_for_background(60s));
    }
    // How many installations reach the stop depends on who wins each race, so the totals are
    // compared with each other instead of with a fixed number.
    auto calls = sync->calls();
    auto stops = std::count(calls.begin(), calls.end(), "stop");
    auto starts = std::count(calls.begin(), calls.end(), "start");
    EXPECT_EQ(stops, starts) << ::testing::PrintToString(calls);
}

// Holds the package download in `downloading` until the test lets it go on.
class HeldDownload {
public:
    // The answer pauses for stall_ms before its first body byte, and this applies to one package
    // request. The hold ends by itself when that time is over.
    HeldDownload(dev::DevServiceFixture& service, int64_t stall_ms)
    {
        EXPECT_TRUE(service.add_fault({ .path = "/v1/desktop/packages/", .times = 1, .stall_after_bytes = 0, .stall_ms = stall_ms }));
    }
};

TEST_F(UpdaterTest, AChannelChangeWhileDownloadingJudgesTheOfferAgain)
{
    struct Case {
        char const* offer_channel;
        Channel before;
        Channel after;
        char const* final_phase;
    };
    // A beta offer no longer suits a client that moved to stable, so its finished download is
    // dropped and the check ends in `upToDate`. A stable offer suits a beta client too and becomes
    // `ready`.
    Case const cases[] = {
        { "beta", Channel::Beta, Channel::Stable, "upToDate" },
        { "stable", Channel::Stable, Channel::Beta, "ready" },
    };
    for (auto const& item : cases) {
        EXPECT_TRUE(preferences->set_channel(item.before));
        make();
        publish({ .channel = item.offer_channel });
        HeldDownload held(*service, 1500);
        auto before = host->phases().size();
        // check_now does not return before the download ends, so it needs its own thread for the
        // channel to change in the middle. The hold of 1500 ms leaves time for that.
        std::thread check([&] { updater->check_now(); });
        ASSERT_TRUE(host->wait_for_phase("downloading"));
        updater->set_channel(item.after); // its own check ends at once: the first one is busy
        check.join();
        ASSERT_TRUE(updater->wait_for_background(60s));
        auto phases = host->phases();
        phases.erase(phases.begin(), phases.begin() + long(before));
        // `idle` comes from the channel change. The last phase comes from the first check, which
        // judges its offer again by the new channel when the download is complete.
        EXPECT_EQ(phases, (Phases { "checking", "downloading", "idle", item.final_phase })) << item.offer_channel;
        EXPECT_EQ(updater->ready_version().has_value(), std::string(item.final_phase) == "ready");
        if (updater->ready_version())
            updater->set_channel(item.before);
        ASSERT_TRUE(updater->wait_for_background(60s));
        EXPECT_TRUE(service->clear_faults());
        // With a fresh host, the next case's wait for `downloading` cannot be met by a phase
        // recorded in this one. The next make passes it on.
        host = std::make_shared<FakeHost>();
    }
}

TEST_F(UpdaterTest, ListenersRunInOrderOnTheCallersThreadAfterTheEvent)
{
    make();
    struct Call {
        std::string what;
        std::thread::id thread;
        // The number of events the host had received when the listener ran. One at the first call
        // means that the event was sent before the listeners were told.
        size_t events_sent;
    };
    std::vector<Call> calls; // written by one announcing thread at a time, under the listener lock
    updater->on_status([&](UpdateStatus const& status) {
        calls.push_back({ "tray " + std::string(phase_name(status.phase)) + " " + std::string(channel_name(status.channel)),
            std::this_thread::get_id(), host->payloads().size() });
    });
    updater->on_status([&](UpdateStatus const&) { calls.push_back({ "notification", std::this_thread::get_id(), 0 }); });

    // The save fails, but the channel must still hold in memory and be announced; the failure goes
    // to standard error as a single line.
    preferences->fail_saves();
    testing::internal::CaptureStderr();
    updater->set_channel(Channel::Beta);
    auto errors = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(updater->wait_for_background(60s)); // the check the change started announces on its own thread
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "tray idle beta");
    EXPECT_EQ(calls[1].what, "notification");
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(calls[0].events_sent, 1u); // the event went first
    EXPECT_EQ(errors, "tarvik-drive: the update channel could not be saved: cannot write preferences.tmp: No space left on device\n");
    EXPECT_EQ(updater->status().channel, Channel::Beta);
    // Both listeners run once for every event, including those that the background check
    // announces, so there are twice as many calls as events.
    EXPECT_EQ(calls.size(), 2 * host->payloads().size());
}

TEST_F(UpdaterTest, TheScheduleWaitsFirstThenChecksEveryPeriod)
{
    auto later = settings();
    // With an hour to wait first, 200 ms must pass without a request. The stop below has to end
    // that wait early, or the 30 seconds allowed for background work would run out.
    later.first_wait = 1h;
    make(later);
    updater->start();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(service->update_requests().value().empty());
    updater->stop();
    ASSERT_TRUE(updater->wait_for_background(30s));

    // An id in braces gives no per-install delay, so the period alone separates the checks.
    preferences = std::make_shared<FakePreferences>("{0190a1b2-c3d4-7e5f-8a9b-0c1d000007d0}");
    auto soon = settings();
    soon.first_wait = 10ms;
    soon.period = 10ms;
    make(soon);
    updater->start();
    updater->start(); // once only
    // The checks are polled for instead of timed, so a slow machine only takes longer. Three
    // requests show that the schedule repeats; TearDown then stops it.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (service->update_requests().value().size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(service->update_requests().value().size(), 3u);
}

TEST_F(UpdaterTest, TheUpdateRequiredHookChecksWhileTheUpdaterLives)
{
    make();
    // The hook must not keep the updater alive. Calling it after the reset finds nothing to run,
    // and the service has still seen a single request.
    auto hook = update_required_hook(updater);
    hook();
    ASSERT_TRUE(updater->wait_for_background(60s));
    EXPECT_EQ(host->phases(), (Phases { "checking", "upToDate" }));
    updater.reset();
    hook(); // gone: nothing happens
    EXPECT_EQ(service->update_requests().value().size(), 1u);
}

TEST(UpdaterSchedule, PerInstallDelay)
{
    struct Case {
        char const* id;
        uint64_t delay;
    };
    // The delay is the hex number after the first 24 digits, dashes left out, modulo 1800. So 7d0
    // is 2000 and gives 200, 708 is 1800 and gives 0, and FFFFFFFF gives 1695. An id whose number
    // is missing or cannot be read, such as one that ends in a brace, gives 0 and thus no delay.
    Case const cases[] = {
        { "0190a1b2-c3d4-7e5f-8a9b-0c1d000007d0", 200 },
        { "0190a1b2c3d47e5f8a9b0c1d000007d0", 200 },
        { "{0190a1b2-c3d4-7e5f-8a9b-0c1d000007d0}", 0 },
        { "0190a1b2-c3d4-7e5f-8a9b-0c1dFFFFFFFF", 4294967295ull % 1800 },
        { "0190a1b2-c3d4-7e5f-8a9b-0c1d00000708", 0 },
        { "short", 0 },
        { "", 0 },
        { "0190a1b2-c3d4-7e5f-8a9b-0c1d0000zzzz", 0 },
        { "0190a1b2c3d47e5f8a9b0c1dffffffffffffffffffffffffff", 0 }, // does not fit 64 bits
    };
    for (auto const& item : cases)
        EXPECT_EQ(install_delay_seconds(item.id), item.delay) << item.id;
}

}
}
