/*
 * Checks the generated file table in two ways: the table compiled into this test is compared with
 * the fixture folder it was made from, and the embedding tool is run as a separate process on
 * small folders. The tool tests share one fixture, which gives each of them a fresh root with a
 * valid dist folder, and one helper that turns arguments into an exit status and the printed text.
 * They then judge the tool by its output file: what it contains, when it was last written, or that
 * it does not exist.
 */
#include "desktop/context/web_table_source.h"

#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

#include "desktop/context/fixture_web_files.h"
#include "desktop/context/web_folder.h"
#include "desktop/context/web_table_builder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

// The fixture table went through embed_web_files and the compiler: every byte value, and paths
// with a question mark, a space and Arabic letters, must come out as they went in.
TEST(WebTableSource, TheCompiledTableHoldsTheFolderAsItIs)
{
    auto files = read_web_folder(fixture_web_folder());
    ASSERT_TRUE(files.has_value());
    // Both sides go into maps keyed by path, so the comparison does not depend on the order in
    // which the folder or the table lists its files.
    std::map<std::string, std::vector<uint8_t>> expected;
    for (auto const& file : *files)
        expected[file.path] = file.bytes;
    // Guards the fixture itself: without these two files the comparison below could still pass,
    // but it would no longer cover them.
    ASSERT_TRUE(expected.contains("/assets/all-bytes.bin"));
    ASSERT_TRUE(expected.contains("/assets/what?.txt"));

    auto const& table = fixture_web_files();
    std::map<std::string, std::vector<uint8_t>> found;
    for (auto const& entry : table.iter()) {
        // Looks the path up again instead of using the entry at hand, so each listed path also
        // tests the lookup.
        auto decoded = table.get(entry.path);
        ASSERT_TRUE(decoded.has_value()) << entry.path;
        // emplace reports false for a path seen before, so a duplicate entry fails here instead of
        // vanishing in the map.
        EXPECT_TRUE(found.emplace(std::string(entry.path), std::move(*decoded)).second) << entry.path;
    }
    EXPECT_EQ(found, expected);

    // A table built at run time from the same files is the reference for the script hashes; the
    // last path is a script rather than a page, and both tables must agree on it too.
    auto rebuilt = build_web_table(*files, 0);
    ASSERT_TRUE(rebuilt.has_value());
    for (auto page : { "/index.html", "/docs/index.html", "/about.html", "/assets/index-Fx1a2b3c.js" })
        EXPECT_EQ(table.script_hashes(page), (*rebuilt)->table().script_hashes(page)) << page;
}

struct Run {
    // Stays -1 when the tool could not be started or did not end by exiting, a value no test
    // expects.
    int status = -1;
    std::string output;
};

// The command line goes through the shell. Single quotes keep spaces and most special characters
// in an argument intact, but an argument must not hold a single quote itself.
Run run_tool(std::vector<std::string> arguments)
{
    std::string command = EMBED_WEB_FILES_BINARY;
    for (auto const& argument : arguments)
        command += " '" + argument + "'";
    // popen passes on standard output only, so error messages are joined to it to reach
    // Run::output.
    command += " 2>&1";
    Run run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    size_t read;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, read);
    int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so the code has to be extracted from it.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class EmbedWebFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart; remove_all clears
        // what an earlier process with the same id may have left.
        m_root = fs::temp_directory_path() / ("embed-web-files-" + std::to_string(::getpid()));
        fs::remove_all(m_root);
        fs::create_directories(m_root / "dist");
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // the tool reads it.
        std::ofstream(m_root / "dist" / "index.html") << "<script>theme()</script>";
        std::ofstream(m_root / "dist" / "app.js") << "app()";
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path m_root;
};

// An unchanged web client leaves the source as it was, so the build compiles nothing again.
TEST_F(EmbedWebFiles, WritesTheSourceOnceAndLeavesAnUnchangedOneAlone)
{
    auto output = m_root / "table.cpp";
    auto first = run_tool({ (m_root / "dist").string(), output.string(), "--name", "some_table", "--quality", "1" });
    ASSERT_EQ(first.status, 0) << first.output;
    std::ifstream stream(output);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("EmbeddedFileTable const& some_table()"), std::string::npos);

    // Moving the time back an hour makes a rewrite visible without sleeping, even where file times
    // are coarse.
    auto old_time = fs::last_write_time(output) - std::chrono::hours(1);
    fs::last_write_time(output, old_time);
    auto again = run_tool({ (m_root / "dist").string(), output.string(), "--name", "some_table", "--quality", "1" });
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(fs::last_write_time(output), old_time);

    std::ofstream(m_root / "dist" / "app.js") << "changed()";
    auto changed = run_tool({ (m_root / "dist").string(), output.string(), "--name", "some_table", "--quality", "1" });
    ASSERT_EQ(changed.status, 0) << changed.output;
    EXPECT_NE(fs::last_write_time(output), old_time);
}

// Status 1 stands for a folder that cannot be embedded, 2 for a wrong command line. The cases
// share one output path, so a file left by one case would fail the later ones as well.
TEST_F(EmbedWebFiles, FailsWithoutWritingOnAFolderItCannotEmbed)
{
    fs::create_directories(m_root / "no-page");
    std::ofstream(m_root / "no-page" / "app.js") << "app()";
    fs::create_directories(m_root / "linked");
    // The folder has an entry page, which leaves the link as the reason for the refusal.
    std::ofstream(m_root / "linked" / "index.html") << "<p></p>";
    fs::create_symlink("/etc/passwd", m_root / "linked" / "passwd.txt");
    struct Case {
        std::string_view name;
        std::vector<std::string> arguments;
        int status;
    };
    auto output = (m_root / "out.cpp").string();
    Case const cases[] = {
        { "no entry page", { (m_root / "no-page").string(), output }, 1 },
        { "a link", { (m_root / "linked").string(), output }, 1 },
        { "no folder", { (m_root / "nowhere").string(), output }, 1 },
        { "a function name that is no identifier", { (m_root / "dist").string(), output, "--name", "a-b" }, 2 },
        { "a quality out of range", { (m_root / "dist").string(), output, "--quality", "12" }, 2 },
        { "an unknown option", { (m_root / "dist").string(), output, "--fast", "1" }, 2 },
        { "no output", { (m_root / "dist").string() }, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_FALSE(run.output.empty());
        EXPECT_FALSE(fs::exists(output));
    }
}

}
}
