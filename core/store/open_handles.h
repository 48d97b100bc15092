#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace drive {

// The process-wide count of open Store handles per database file. Linux removes a file that is
// still open, so a reset must not run while any handle on the file lives. The registry's lock is
// held only while counts and marks change, never across a file operation: a reset takes its file
// for itself (refused while a handle on it is open), does its slow work outside the lock, and
// lets go; a handle opening that file meanwhile waits, and handles on other files never do.
class OpenHandles {
public:
    // How many handles are open on the file.
    static int count(std::string const& key);
    // The registry's name of a database path (absolute, symbolic links resolved as far as the
    // path exists).
    static std::string key_of(std::filesystem::path const& path);

    // One registered handle; unregisters when destroyed. Registering waits while another thread
    // holds the file's Exclusive.
    class Registration {
    public:
        Registration() = default;
        explicit Registration(std::string key);
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(Registration const&) = delete;
        Registration& operator=(Registration const&) = delete;

        std::string const& key() const { return m_key; }

    private:
        void release();
        std::string m_key; // empty when moved from
    };

    // A file taken for a reset: no other thread can register a handle on it until this is
    // destroyed. The taking thread may still open (and must close) handles of its own.
    class Exclusive {
    public:
        // None while a handle on the file is open; waits while another thread holds it.
        static std::optional<Exclusive> take(std::string key);
        ~Exclusive();
        Exclusive(Exclusive&& other) noexcept;
        Exclusive& operator=(Exclusive&&) = delete;
        Exclusive(Exclusive const&) = delete;
        Exclusive& operator=(Exclusive const&) = delete;

    private:
        explicit Exclusive(std::string key)
            : m_key(std::move(key))
        {
        }
        std::string m_key; // empty when moved from
    };
};

}
