#pragma once

// Test helpers of self-update: temporary folders, minisign keys and signatures made with
// Debian's `minisign`, and package archives (tar + zstd) built in memory with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "desktop/platform/bounded_run.h"

namespace drive::test {

// A private folder under the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(std::string const& stem = "update-test")
    {
        auto pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(TempFolder const&) = delete;
    TempFolder& operator=(TempFolder const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void write_file(std::filesystem::path const& path, std::string_view bytes, std::filesystem::perms mode = std::filesystem::perms(0644))
{
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    std::filesystem::permissions(path, mode);
}

inline std::string base64(std::string_view bytes)
{
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1); // the terminating NUL
    return text;
}

inline void run_or_throw(std::vector<std::string> const& arguments)
{
    auto run = run_bounded(arguments, std::chrono::seconds(60), 1 << 20);
    if (!run || !run->exited || run->exit_status != 0)
        throw std::runtime_error("command failed: " + arguments[0] + " " + (arguments.size() > 1 ? arguments[1] : ""));
}

// A minisign key pair made by `minisign -G` without a password, in its own folder.
class MinisignKeys {
public:
    MinisignKeys()
        : m_folder("minisign")
    {
        run_or_throw({ "/usr/bin/minisign", "-G", "-W", "-p", public_path().string(), "-s", secret_path().string() });
    }

    std::filesystem::path public_path() const { return m_folder.path() / "key.pub"; }
    std::filesystem::path secret_path() const { return m_folder.path() / "key.sec"; }
    // The update key as a build carries it: base64 of the public key file.
    std::string update_key() const { return base64(read_file(public_path())); }

    // The .minisig text of `file` ("ED" prehashed, or legacy "Ed").
    std::string sign_file(std::filesystem::path const& file, bool legacy = false) const
    {
        auto signature = m_folder.path() / "out.minisig";
        std::vector<std::string> arguments { "/usr/bin/minisign", "-S", "-s", secret_path().string(), "-m", file.string(),
            "-x", signature.string() };
        if (legacy)
            arguments.push_back("-l");
        run_or_throw(arguments);
        return read_file(signature);
    }

    std::string sign(std::string_view bytes, bool legacy = false) const
    {
        auto file = m_folder.path() / "message.bin";
        write_file(file, bytes);
        return sign_file(file, legacy);
    }

private:
    TempFolder m_folder;
};

// One entry of a test archive.
struct ArchiveEntry {
    std::string path;
    std::string content;              // regular files
    mode_t type = AE_IFREG;           // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
    unsigned mode = 0644;
    std::string link;                 // symbolic link target
    std::string hardlink;             // hard link target
};

// A tar archive of `entries`, zstd-compressed unless `compress` is false, built in memory.
inline std::string make_archive(std::vector<ArchiveEntry> const& entries, bool compress = true)
{
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    if (compress)
        archive_write_add_filter_zstd(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(writer, &out, nullptr,
        [](archive*, void* user, void const* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<char const*>(buffer), length);
            return la_ssize_t(length);
        },
        nullptr);
    for (auto const& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.c_str());
        archive_entry_set_filetype(entry, item.type);
        archive_entry_set_perm(entry, item.mode);
        if (!item.link.empty())
            archive_entry_set_symlink(entry, item.link.c_str());
        if (!item.hardlink.empty())
            archive_entry_set_hardlink(entry, item.hardlink.c_str());
        archive_entry_set_size(entry, item.type == AE_IFREG && item.hardlink.empty() ? la_int64_t(item.content.size()) : 0);
        archive_write_header(writer, entry);
        if (item.type == AE_IFREG && item.hardlink.empty() && !item.content.empty())
            archive_write_data(writer, item.content.data(), item.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// A program that answers --version with `version_line` (a shell script; the install runs it
// through execve like any program).
inline std::string version_script(std::string const& version_line, int exit_status = 0, bool hang = false)
{
    std::string script = "#!/bin/sh\n";
    if (hang)
        script += "sleep 30\n";
    script += "echo '" + version_line + "'\nexit " + std::to_string(exit_status) + "\n";
    return script;
}

}
