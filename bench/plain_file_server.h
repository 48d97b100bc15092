/*
 * Runs an HTTP server on its own thread and moves lists of files to and from it with libcurl.
 * put_files and get_files each supply a function for one file, and move_files runs it on several
 * threads that share a counter for the next file and a flag for failure. An upload is read into
 * memory whole and then sent, while the server writes it to disk piece by piece; a download goes
 * from the server's file to the client's file in pieces. The server object has to outlive the
 * calls that use it, because its port is part of each address.
 */
#pragma once

// The yardstick for moving files: a plain HTTP server on loopback that writes each PUT body to
// a file under its folder and serves each GET from one, and a client that moves a list of files
// with a few keep-alive connections at once (no-delay sockets), as `curl --parallel` would.
// Both write to and read from the disk, as a user's alternative would.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

namespace drive::bench {

// A write may take only part of the data, so the loop goes on from where it stopped: if 60 of 100
// bytes were taken, the next call gets the remaining 40. An empty block succeeds without a call.
inline bool write_all(int fd, char const* data, size_t length)
{
    while (length > 0) {
        auto written = ::write(fd, data, length);
        // Tested before the general failure check, since an interrupted call wrote nothing and can
        // simply be repeated.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= size_t(written);
    }
    return true;
}

// A relative path of plain names: no "..", ".", empty parts or a leading '/'.
inline bool plain_relative_path(std::string const& path)
{
    if (path.empty() || path.front() == '/')
        return false;
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash is caught: for "a/" the second pass
    // starts at 2, finds an empty part and refuses it. For "a/b" the start moves to 4, past the
    // end, and the loop stops.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        auto part = std::string_view(path).substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// Serves from the end of the constructor until the destructor. The handlers and the thread hold
// `this`, so the object must stay where it was built, hence no copying.
class PlainFileServer {
public:
    explicit PlainFileServer(std::filesystem::path root)
        : m_root(std::move(root))
    {
        std::filesystem::create_directories(m_root);
        m_server.Put(R"(/files/(.+))", [this](httplib::Request const& request, httplib::Response& response,
                                           httplib::ContentReader const& reader) {
            auto relative = request.matches[1].str();
            if (!plain_relative_path(relative)) {
                response.status = 400;
                return;
            }
            auto path = m_root / relative;
            // The error can be dropped because a missing folder makes the open below fail, which
            // answers 500.
            std::error_code ignored;
            std::filesystem::create_directories(path.parent_path(), ignored);
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                response.status = 500;
                return;
            }
            // The body arrives in pieces and is never held whole. Returning false from the
            // callback ends the reading when the disk refuses a piece.
            bool written = reader([&](char const* data, size_t length) { return write_all(fd, data, length); });
            // close comes first in the condition so that it runs even after a failed body; its own
            // failure also turns the answer into 500.
            written = ::close(fd) == 0 && written;
            response.status = written ? 201 : 500;
        });
        m_server.Get(R"(/files/(.+))", [this](httplib::Request const& request, httplib::Response& response) {
            auto relative = request.matches[1].str();
            if (!plain_relative_path(relative)) {
                response.status = 400;
                return;
            }
            int raw = ::open((m_root / relative).c_str(), O_RDONLY | O_CLOEXEC);
            struct stat info {};
            if (raw < 0 || ::fstat(raw, &info) != 0) {
                if (raw >= 0)
                    ::close(raw);
                response.status = 404;
                return;
            }
            // The provider below is called after this handler has returned, so the descriptor
            // needs an owner that travels with it. It is closed when the last copy of the provider
            // is gone.
            auto fd = std::shared_ptr<int>(new int(raw), [](int* held) {
                ::close(*held);
                delete held;
            });
            response.set_content_provider(size_t(info.st_size), "application/octet-stream",
                [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Sends at most 1 MiB for each call and is called again with a later offset
                    // until the size given above is reached; 2.5 MiB takes three calls if each
                    // read fills its buffer. A read of 0 bytes, as when the file has shrunk, ends
                    // the transfer as failed.
                    std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                    auto count = ::pread(*fd, buffer.data(), buffer.size(), off_t(offset));
                    return count > 0 && sink.write(buffer.data(), size_t(count));
                });
        });
        m_server.set_tcp_nodelay(true);
        // Allows about a million requests on one connection, so a long list of files is not
        // interrupted by reconnecting. The body limit below is 1 TiB; its size_t cast is needed
        // because an int cannot be shifted by 40.
        m_server.set_keep_alive_max_count(1 << 20);
        m_server.set_payload_max_length(size_t(1) << 40);
        // Binding happens before the thread starts, so the port the system chose is known to url()
        // once the constructor returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Waits for the loop to run, so that neither a first request nor an early stop() can come
        // before it.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PlainFileServer()
    {
        // The thread returns from listening only after stop(), so joining first would wait
        // forever.
        m_server.stop();
        m_thread.join();
    }
    PlainFileServer(PlainFileServer const&) = delete;
    PlainFileServer& operator=(PlainFileServer const&) = delete;

    std::filesystem::path const& root() const { return m_root; }
    // The address of a file under the server's folder.
    std::string url(std::string const& relative) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/files/" + relative; }

private:
    std::filesystem::path m_root;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

namespace plain_client_detail {
// `sent` counts the bytes already handed to curl and never passes bytes.size().
struct Upload {
    std::string bytes;
    size_t sent = 0;
};

// Called by curl whenever it wants more of the body; returning 0 marks the end. With a 65,536-byte
// buffer, 100,000 bytes go out as 65,536 and then 34,464.
inline size_t read_upload(char* buffer, size_t size, size_t count, void* data)
{
    auto* upload = static_cast<Upload*>(data);
    size_t length = std::min(size * count, upload->bytes.size() - upload->sent);
    std::memcpy(buffer, upload->bytes.data() + upload->sent, length);
    upload->sent += length;
    return length;
}

// curl takes any count other than the one it passed as an error, so returning 0 for a failed write
// aborts the download.
inline size_t write_download(char* data, size_t size, size_t count, void* fd)
{
    return write_all(*static_cast<int*>(fd), data, size * count) ? size * count : 0;
}

inline bool read_file(std::filesystem::path const& path, std::string& bytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    bytes.resize(size_t(info.st_size));
    size_t done = 0;
    // Reads up to the size seen at the start. A file that shrinks meanwhile ends the loop early
    // and gives false; an empty file gives true with no bytes.
    while (done < bytes.size()) {
        auto count = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (count <= 0)
            break;
        done += size_t(count);
    }
    ::close(fd);
    return done == bytes.size();
}

// `parallel` threads, each with one connection kept alive, take the next file until none is
// left; false when any request failed.
inline bool move_files(PlainFileServer const& server, std::vector<std::string> const& paths, int parallel,
    bool (*move_one)(CURL*, PlainFileServer const&, std::string const&, std::filesystem::path const&),
    std::filesystem::path const& local)
{
    static std::once_flag initialised;
    // Global setup has to be complete before any thread makes a handle, and happens once however
    // often files are moved.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::atomic<size_t> next { 0 };
    std::atomic<bool> failed { false };
    std::vector<std::thread> threads;
    for (int index = 0; index < parallel; ++index) {
        threads.emplace_back([&] {
            // One handle per thread, kept for all its files: the open connection belongs to the
            // handle, so a new one for each file would connect again.
            std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
            curl_easy_setopt(handle.get(), CURLOPT_TCP_NODELAY, 1L);
            // Keeps curl from using signals for timeouts, which is not sound with several threads.
            curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(handle.get(), CURLOPT_PROXY, "");
            // `next++` gives each index to one thread only. With 3 paths and 4 threads, one thread
            // gets 3 and leaves at once. After a failure the others finish their current file and
            // take no more.
            for (size_t at = next++; at < paths.size() && !failed; at = next++)
                if (!move_one(handle.get(), server, paths[at], local))
                    failed = true;
        });
    }
    // The threads use this function's locals by reference, so they must all end before it returns.
    // `parallel` should be at least 1: with 0 nothing is moved and the result is still true.
    for (auto& thread : threads)
        thread.join();
    return !failed;
}

// curl reports CURLE_OK for an answer such as 404 too, so the status is checked as well. It stays
// 0 when no answer came.
inline bool succeeded(CURL* handle, CURLcode code)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && status >= 200 && status < 300;
}
}

// PUTs each file `source`/path to the server (as the same path) over `parallel` connections.
inline bool put_files(PlainFileServer const& server, std::filesystem::path const& source, std::vector<std::string> const& paths,
    int parallel = 4)
{
    using namespace plain_client_detail;
    return move_files(server, paths, parallel,
        [](CURL* handle, PlainFileServer const& to, std::string const& path, std::filesystem::path const& from) {
            // Each thread holds one whole file in memory, so up to `parallel` files at a time.
            Upload upload;
            if (!read_file(from / path, upload.bytes))
                return false;
            // Removes the "Expect: 100-continue" header, which can make curl wait for the server
            // before sending a larger body. curl does not copy the list, so it must live until the
            // request is done. The handle is reused, so this list and the upload pointer have to
            // be set again for every file.
            std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(curl_slist_append(nullptr, "Expect:"), curl_slist_free_all);
            curl_easy_setopt(handle, CURLOPT_URL, to.url(path).c_str());
            curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, read_upload);
            curl_easy_setopt(handle, CURLOPT_READDATA, &upload);
            curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, curl_off_t(upload.bytes.size()));
            // Discards the answer's body, which curl would otherwise print to standard output. The
            // `+` turns the lambda into a plain function pointer, as a variadic call needs.
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
            return succeeded(handle, curl_easy_perform(handle));
        },
        source);
}

// GETs each path from the server into `target`/path over `parallel` connections.
inline bool get_files(PlainFileServer const& server, std::filesystem::path const& target, std::vector<std::string> const& paths,
    int parallel = 4)
{
    using namespace plain_client_detail;
    return move_files(server, paths, parallel,
        [](CURL* handle, PlainFileServer const& from, std::string const& path, std::filesystem::path const& to) {
            auto file = to / path;
            std::error_code ignored;
            std::filesystem::create_directories(file.parent_path(), ignored);
            int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            curl_easy_setopt(handle, CURLOPT_URL, from.url(path).c_str());
            curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_download);
            curl_easy_setopt(handle, CURLOPT_WRITEDATA, &fd);
            bool ok = succeeded(handle, curl_easy_perform(handle));
            // Closes the file whatever the request gave, and counts a failed close as a failed
            // download.
            return ::close(fd) == 0 && ok;
        },
        target);
}

}
