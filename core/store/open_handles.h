#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace drive {

// The process-wide count of open Store handles per database file. Linux removes a file that
// is still open, so a reset must not run while any handle on the file lives; the registry's
// lock is held across the check and the removal, and across a handle's registration, so no
// handle can appear in between.
class OpenHandles {
public:
    // Held by reset and discard_if_clean for their whole run. Recursive so that the handle
    // discard_if_clean opens and closes meanwhile can register on the same thread.
    static std::unique_lock<std::recursive_mutex> lock();
    // How many handles are open on the file; the caller holds lock().
    static int count(std::string const& key);
    // The registry's name of a database path (absolute, symbolic links resolved as far as the
    // path exists).
    static std::string key_of(std::filesystem::path const& path);

    // One registered handle; unregisters when destroyed.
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
};

}
