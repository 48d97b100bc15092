/*
 * Checks name cleaning, numbering and reservation against fixed expectations. The first two tests
 * compare strings only, while the last works in a temporary folder with real files and symbolic
 * links. Its steps build on each other: each reservation leaves a file behind that the next one
 * has to avoid.
 */
#include "desktop/platform/host/download_names.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temporary_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;

TEST(DownloadNames, NamesFromTheServiceAreCleaned)
{
    struct Case {
        std::string suggested;
        std::string name;
    };
    // The NUL case passes its length explicitly, because a plain literal would end at the NUL. In
    // "../../.bashrc" only the slashes go, so the two pairs of dots and the leading dot join into
    // five.
    Case const cases[] = {
        { "report.pdf", "report.pdf" },
        { "تقرير الربع.pdf", "تقرير الربع.pdf" },
        { "../../.bashrc", ".....bashrc" },
        { "/etc/passwd", "etcpasswd" },
        { "a/b/c.txt", "abc.txt" },
        { ".", "download" },
        { "..", "download" },
        { "/", "download" },
        { "/../", "download" },
        { "", "download" },
        { std::string("a\0b.txt", 7), "ab.txt" },
        { "line\nbreak\r\t.txt", "linebreak.txt" },
        { "bell\x07\x1b[31m.txt", "bell[31m.txt" },
        { "del\x7f.txt", "del.txt" },
        { "c1\xc2\x85\xc2\x9b.txt", "c1.txt" },
        // An override that would show "invoice_fdp.exe" as "invoice_exe.pdf".
        { "invoice_\xe2\x80\xae" "fdp.exe", "invoice_fdp.exe" },
        { "\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f.txt", "x.txt" },
        // Bytes that are not UTF-8 go; the characters around them stay.
        { "bad\xff\xfe name\xc3.txt", "bad name.txt" },
        { "\xc0\xaf..\xc0\xaf", "download" },
        { "\xed\xa0\x80surrogate.txt", "surrogate.txt" },
        { "...", "..." },
        { ".hidden", ".hidden" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(download_file_name(c.suggested), c.name) << testing::PrintToString(c.suggested);

    // Too long for the file system: cut on a character boundary, the extension kept.
    std::string arabic;
    // Each letter takes two bytes, so the stem has 400. With five bytes for ".xlsx", 250 remain,
    // which is 125 whole letters.
    for (int i = 0; i < 200; ++i)
        arabic += "ع";
    auto cut = download_file_name(arabic + ".xlsx");
    EXPECT_LE(cut.size(), 255u);
    EXPECT_TRUE(cut.ends_with("ع.xlsx")) << cut;
    // The extension starts at the last dot, so ".gz" is kept while ".tar" belongs to the stem and
    // is cut away: 252 + 3 = 255.
    auto plain = download_file_name(std::string(300, 'a') + ".tar.gz");
    EXPECT_EQ(plain, std::string(252, 'a') + ".gz");
    EXPECT_EQ(download_file_name(std::string(300, 'b')), std::string(255, 'b'));
}

TEST(DownloadNames, NumberedNames)
{
    EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_file_name(".bashrc", 1), ".bashrc (1)");
    // " (12)" takes five bytes, so the stem shrinks from 255 to 250.
    auto long_name = numbered_file_name(std::string(255, 'x'), 12);
    EXPECT_EQ(long_name, std::string(250, 'x') + " (12)");
    // The input is exactly 255 bytes long already; " (1)" has to push four letters out of the
    // stem, not out of the extension.
    auto long_extension = numbered_file_name(std::string(251, 'x') + ".pdf", 1);
    EXPECT_EQ(long_extension.size(), 255u);
    EXPECT_TRUE(long_extension.ends_with(" (1).pdf"));
}

TEST(DownloadNames, ReservingNeverReplacesNorLeavesTheFolder)
{
    test::TemporaryFolder folder;
    auto downloads = folder.path() / "Downloads";
    fs::create_directories(downloads);
    auto first = reserve_download_file(downloads, "report.pdf");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(*first, downloads / "report.pdf");
    // Gives the first file recognisable content, which is read back after two more reservations of
    // the same name.
    std::ofstream(*first) << "first";
    auto second = reserve_download_file(downloads, "report.pdf");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, downloads / "report (1).pdf");
    EXPECT_EQ(reserve_download_file(downloads, "report.pdf").value(), downloads / "report (2).pdf");
    std::ifstream kept(*first);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "first");

    // A link where the name would go is a taken name: never followed, its target untouched.
    auto outside = folder.path() / "outside.txt";
    std::ofstream(outside) << "outside";
    fs::create_symlink(outside, downloads / "notes.txt");
    // This link points nowhere, so a check that follows links would call the name free. Creating
    // through it would make missing.txt appear, which is tested below.
    fs::create_symlink(folder.path() / "missing.txt", downloads / "notes (1).txt");
    auto beside = reserve_download_file(downloads, "notes.txt");
    ASSERT_TRUE(beside.has_value());
    EXPECT_EQ(*beside, downloads / "notes (2).txt");
    EXPECT_FALSE(fs::exists(folder.path() / "missing.txt"));
    // "outside" is seven bytes, so an unchanged size shows that the target was not truncated.
    EXPECT_EQ(fs::file_size(outside), 7u);

    for (auto const* bad : { "", ".", "..", "a/b", "../x" })
        EXPECT_FALSE(reserve_download_file(downloads, bad).has_value()) << bad;
    // A missing downloads folder is an error; reserving does not create it.
    EXPECT_FALSE(reserve_download_file(folder.path() / "none", "a.txt").has_value());
    // Looks for strays beside the downloads folder, where a name with ".." in it would have
    // landed.
    for (auto const& entry : fs::directory_iterator(folder.path()))
        EXPECT_TRUE(entry.path() == downloads || entry.path() == outside || entry.path().filename() == "missing.txt") << entry.path();
}

}
}
