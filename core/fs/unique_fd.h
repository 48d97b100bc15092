#pragma once

namespace drive {

// An owned file descriptor; closed when destroyed. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(UniqueFd const&) = delete;
    UniqueFd& operator=(UniqueFd const&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up ownership without closing.
    int release();
    // Closes, ignoring the result.
    void reset();
    // Closes now and returns close(2)'s result, for callers that must see a failing close (a
    // write that reaches the disk only then).
    int close();

private:
    int m_fd = -1;
};

}
