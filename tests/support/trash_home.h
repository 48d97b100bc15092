#pragma once

// A private home, data and configuration folder for the whole test process, so that the user's
// trash ($XDG_DATA_HOME/Trash) is a temporary one on the same file system as the tests' folders,
// and the applications GIO knows of are the tests' own. GLib reads these variables once per
// process, so they are set before the first test and stay for all of them; tests tell their
// trashed items apart by original path.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "tests/support/temporary_folder.h"

namespace drive::testing {

class TrashHome final : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_folder.emplace();
        std::filesystem::create_directories(m_folder->path() / "home");
        std::filesystem::create_directories(m_folder->path() / "data");
        std::filesystem::create_directories(m_folder->path() / "config");
        m_home.emplace("HOME", (m_folder->path() / "home").string());
        m_data.emplace("XDG_DATA_HOME", (m_folder->path() / "data").string());
        m_config.emplace("XDG_CONFIG_HOME", (m_folder->path() / "config").string());
    }
    void TearDown() override
    {
        m_config.reset();
        m_data.reset();
        m_home.reset();
        m_folder.reset();
    }

    static std::filesystem::path trash() { return std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "Trash"; }

    // The item in the trash that was at `original`, if one is there.
    static std::optional<std::filesystem::path> trashed(std::filesystem::path const& original)
    {
        std::error_code error;
        for (auto const& info : std::filesystem::directory_iterator(trash() / "info", error)) {
            std::ifstream in(info.path());
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with("Path=") && unescape(line.substr(5)) == original.string())
                    return trash() / "files" / info.path().stem();
            }
        }
        return std::nullopt;
    }

private:
    static std::string unescape(std::string const& text)
    {
        std::string plain;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                plain.push_back(char(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                plain.push_back(text[i]);
            }
        }
        return plain;
    }

    std::optional<test::TemporaryFolder> m_folder;
    std::optional<test::ScopedEnvironment> m_home;
    std::optional<test::ScopedEnvironment> m_data;
    std::optional<test::ScopedEnvironment> m_config;
};

}
