// The program's window with its real web client (WebKitGTK), under a display and session bus of
// the test's own: the stored theme paints before the page is shown, a theme script that is not
// the one the policy names does not run, and the platform the web client relies on is there.

#include <gtest/gtest.h>

#include "core/util/json.h"
#include "tests/support/desktop_session.h"

namespace drive {
namespace {

using namespace std::chrono_literals;

// The relative luminance of "#rrggbb" (0 black, 1 white).
double luminance(std::string const& colour)
{
    if (colour.size() != 7 || colour[0] != '#')
        return -1;
    double sum = 0;
    double const weights[] = { 0.2126, 0.7152, 0.0722 };
    for (int channel = 0; channel < 3; ++channel)
        sum += weights[channel] * std::stoi(colour.substr(1 + 2 * channel, 2), nullptr, 16) / 255.0;
    return sum;
}

class WebWindowTest : public ::testing::Test {
protected:
    // Runs the window program to its end; its lines.
    std::vector<std::string> run(std::vector<std::string> const& options)
    {
        auto environment = m_session.environment();
        environment["DRIVE_TEST_DATA"] = (m_session.folder() / "app-data").string();
        environment["LSAN_OPTIONS"] = std::string("suppressions=") + DRIVE_LSAN_SUPPRESSIONS;
        std::vector<std::string> arguments { DRIVE_WEB_WINDOW_PROGRAM };
        arguments.insert(arguments.end(), options.begin(), options.end());
        test::ChildProcess program(arguments, environment);
        auto status = program.wait_exit(300s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::PrintToString(program.lines());
        auto lines = program.lines();
        EXPECT_FALSE(lines.empty() || lines.back() != "done") << testing::PrintToString(lines);
        return lines;
    }
    static std::map<std::string, Json> found(std::vector<std::string> const& lines, std::string const& word, std::string const& key)
    {
        std::map<std::string, Json> by_key;
        for (auto const& line : lines) {
            if (!line.starts_with(word + " "))
                continue;
            auto parsed = parse_json(line.substr(word.size() + 1));
            EXPECT_TRUE(parsed && parsed->is_object()) << line;
            if (parsed && parsed->is_object())
                by_key[key.empty() ? word : (*parsed)[key].get<std::string>()] = *parsed;
        }
        return by_key;
    }

    test::DesktopSession m_session;
};

TEST_F(WebWindowTest, TheStoredThemePaintsTheFirstFrameOnlyThroughTheScriptThePolicyNames)
{
    struct Case {
        char const* name;
        char const* theme; // "-": nothing stored
        char const* system;
        char const* page;
        bool dark;
        char const* scheme; // the root's colour scheme; "" when the script did not run
    };
    Case const cases[] = {
        { "nothing stored, dark system", "-", "dark", "real", false, "light" },
        { "dark", "dark", "light", "real", true, "dark" },
        { "light, dark system", "light", "dark", "real", false, "light" },
        { "system, dark system", "system", "dark", "real", true, "dark" },
        { "system, light system", "system", "light", "real", false, "light" },
        { "an unknown value", "Dark", "dark", "real", false, "light" },
        // The theme script with one space more: its hash is no longer in the policy.
        { "dark, altered script", "dark", "light", "altered", false, "" },
    };
    std::vector<std::string> options;
    for (auto const& c : cases) {
        options.push_back("--case");
        options.push_back(std::string(c.name) + ":" + c.theme + ":" + c.system + ":" + c.page);
    }
    auto results = found(run(options), "case", "name");
    ASSERT_EQ(results.size(), std::size(cases));
    for (auto const& c : cases) {
        auto const& got = results[c.name];
        EXPECT_EQ(got["dark"], c.dark) << c.name << " " << got;
        EXPECT_EQ(got["scheme"], c.scheme) << c.name << " " << got;
        EXPECT_EQ(got["prefersDark"], std::string(c.system) == "dark") << c.name << " " << got;
        // What reached the screen, not only what the page says.
        double light = luminance(got["pixel"].get<std::string>());
        if (c.dark)
            EXPECT_LT(light, 0.3) << c.name << " " << got;
        else
            EXPECT_GT(light, 0.7) << c.name << " " << got;
        // The real page runs under its policy without a refusal; the altered one's script is
        // refused by the policy, not lost some other way.
        Json expected_violations = Json::array();
        if (std::string(c.page) == "altered")
            expected_violations.push_back("script-src-elem inline");
        EXPECT_EQ(got["violations"], expected_violations) << c.name << " " << got;
    }
}

TEST_F(WebWindowTest, ThePagesPlatformHoldsUnderItsPolicy)
{
    auto results = found(run({ "--capabilities" }), "capabilities", "");
    ASSERT_TRUE(results.contains("capabilities"));
    auto const& got = results["capabilities"];
    EXPECT_EQ(got["isSecureContext"], true) << got;
    EXPECT_EQ(got["locks"], "held") << got;
    EXPECT_EQ(got["broadcastChannel"], "heard") << got;
    EXPECT_EQ(got["fileReaderSyncInWorker"], "read in a worker") << got;
    EXPECT_EQ(got["wasmContentType"], "application/wasm") << got;
    EXPECT_EQ(got["compileStreaming"], true) << got;
    EXPECT_EQ(got["calendar"], "islamic-umalqura") << got;
    EXPECT_EQ(got["numberingSystem"], "arab") << got;
    // The first of Ramadan 1445, in Arabic-Indic digits.
    std::string date = got["umalquraDate"].get<std::string>();
    EXPECT_NE(date.find("\u0661\u0664\u0664\u0665"), std::string::npos) << date;
    EXPECT_NE(date.find("\u0631\u0645\u0636\u0627\u0646"), std::string::npos) << date;
    EXPECT_EQ(got["violations"], Json::array()) << got;
    // Refused by the policy, which allows WebAssembly but no script made from text.
    std::string eval = got["eval"].get<std::string>();
    EXPECT_TRUE(eval.starts_with("EvalError: ") && eval.find("unsafe-eval") != std::string::npos) << eval;
}

}
}
