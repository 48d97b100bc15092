#pragma once

#include "desktop/platform/cloudfiles/fuse_session.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unordered_map>

#include "desktop/platform/cloudfiles/cf_root.h"
#include "desktop/platform/cloudfiles/file_key.h"

namespace drive {

// The file system of one connected root, mounted on the root's folder and served from its
// backing tree. Every request runs on the backing files with the caller's view of a
// placeholder: reads of content that is not on disk wait for the fetch (answered later, from the
// thread that brings the data); opening a file for writing first brings all of its content; a
// write or truncation takes the file out of sync; deletes and renames of placeholders wait for
// the provider's answer. Changes made by other processes are reported to the root's watchers.
// The extended attribute "user.tarvik.pin" is the user's pin choice; the layer's other
// attributes are hidden. Hard links, FIFOs, sockets and devices cannot be made.
//
// An inode the kernel knows holds no descriptor: it is its parent and its name (every change of
// names goes through the mount, which keeps them current), and each request opens it again from
// the root, checking that the entry found is still that inode. So a walk through any number of
// items costs the process no descriptors; only open files and folders hold one each.
//
// A look-up by another process of a name that is not there asks the provider (fetch_placeholder)
// whether the entry is on its way; a placeholder it hands over is made there and then, so a
// program need not wait for the provider to fill a large folder.
class FuseFileSystem {
public:
    // A placeholder that a request of the platform's own thread is to create, by name.
    struct PendingCreate {
        FileKey parent;
        std::string name;
        CfPlaceholderCreateInfo info;
    };

    FuseFileSystem(std::shared_ptr<CfRoot> root, std::shared_ptr<CfConnection> connection);
    FuseFileSystem(FuseFileSystem const&) = delete;
    FuseFileSystem& operator=(FuseFileSystem const&) = delete;
    ~FuseFileSystem();

    Result<void> mount(int threads);
    // Unmounts; requests still waiting must have been answered (the connection's readers and
    // changes closed) before.
    void stop();

    // How many inodes the kernel holds.
    size_t inode_count();

    // While one lives, the calling thread's requests are the platform's own: not reported to
    // watchers, and a mknod or mkdir of `create`'s name makes that placeholder.
    class OwnRequests {
    public:
        OwnRequests(FuseFileSystem& file_system, std::optional<PendingCreate> create = std::nullopt);
        OwnRequests(OwnRequests const&) = delete;
        OwnRequests& operator=(OwnRequests const&) = delete;
        ~OwnRequests();

    private:
        FuseFileSystem& m_file_system;
        pid_t m_thread;
    };

    // Drops the kernel's cached pages and attributes of a file changed in the backing tree.
    void invalidate_content(FileKey key);
    void invalidate_attributes(FileKey key);

private:
    struct Inode;
    struct OpenFile;
    struct DirectoryHandle;
    struct Caller;
    friend struct FuseOperations;

    std::shared_ptr<Inode> inode(fuse_ino_t number);
    fuse_ino_t number_of(Inode const& inode) const;
    // Finds `name` in `parent` (open as `parent_fd`), records where it lies and counts one
    // lookup of it.
    Result<std::pair<std::shared_ptr<Inode>, struct stat>> look_up(std::shared_ptr<Inode> const& parent, int parent_fd,
        std::string const& name);
    Result<std::pair<std::shared_ptr<Inode>, struct stat>> look_up(std::shared_ptr<Inode> const& parent, std::string const& name);
    void forget(fuse_ino_t number, uint64_t count);
    std::optional<fuse_ino_t> number_of_key(FileKey key);

    // The inode's entry in the backing tree (O_PATH), opened from the root name by name without
    // following links; ESTALE when the entry found there is another one now, ENOENT when the
    // inode lost its name.
    Result<UniqueFd> open_inode(Inode const& inode);
    // The key of `name` in the folder `parent_fd`, without following a link.
    static std::optional<FileKey> key_at(int parent_fd, std::string const& name);
    // The names change: the entry `key` now lies in `parent` as `name`; or it has no name any more.
    void moved(FileKey key, std::shared_ptr<Inode> const& parent, std::string const& name);
    void unlinked(FileKey key);

    // The inode's path below the root ("" for the root itself); none when it has no name.
    std::optional<std::string> relative_of(Inode const& inode);
    // The path where the caller sees an inode; empty when it is gone.
    std::filesystem::path mount_path(Inode const& inode);
    // The path where the caller sees `name` in `folder`; empty when the folder is gone.
    std::filesystem::path mount_path(Inode const& folder, std::string const& name);
    struct stat shown(struct stat status, int fd) const;
    // A look-up by another process found nothing: the placeholder the provider hands over for
    // the name, made in the folder; an error when it has none.
    Result<std::pair<std::shared_ptr<Inode>, struct stat>> fetch_placeholder(Caller const& caller,
        std::shared_ptr<Inode> const& parent, std::string const& name);
    Caller caller_of(fuse_req_t request);
    bool own_thread(pid_t thread);
    std::optional<PendingCreate> take_create(FileKey parent, std::string const& name, pid_t thread);
    void report(Caller const& caller, std::filesystem::path const& path);

    // The request handlers (fuse_file_system.cpp).
    void reply_entry(fuse_req_t request, std::shared_ptr<Inode> const& inode, struct stat const& status);
    void lookup(fuse_req_t request, fuse_ino_t parent, char const* name);
    void getattr(fuse_req_t request, fuse_ino_t number);
    void setattr(fuse_req_t request, fuse_ino_t number, struct stat const& attributes, int to_set, fuse_file_info* info);
    void finish_setattr(fuse_req_t request, std::shared_ptr<Inode> const& inode, struct stat attributes, int to_set,
        std::shared_ptr<OpenFile> const& file, Caller const& caller);
    void readlink(fuse_req_t request, fuse_ino_t number);
    void mknod(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode);
    void mkdir(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode);
    void symlink(fuse_req_t request, char const* target, fuse_ino_t parent, char const* name);
    void remove(fuse_req_t request, fuse_ino_t parent, char const* name);
    void rename(fuse_req_t request, fuse_ino_t parent, char const* name, fuse_ino_t new_parent, char const* new_name,
        unsigned flags);
    void open(fuse_req_t request, fuse_ino_t number, fuse_file_info* info);
    void finish_open(fuse_req_t request, std::shared_ptr<Inode> const& inode, fuse_file_info info);
    void create(fuse_req_t request, fuse_ino_t parent, char const* name, mode_t mode, fuse_file_info* info);
    void read(fuse_req_t request, size_t size, off_t offset, fuse_file_info* info);
    void write(fuse_req_t request, char const* bytes, size_t size, off_t offset, fuse_file_info* info);
    void release(fuse_req_t request, fuse_file_info* info);
    void fsync(fuse_req_t request, int data_only, fuse_file_info* info);
    void opendir(fuse_req_t request, fuse_ino_t number, fuse_file_info* info);
    void readdir(fuse_req_t request, size_t size, off_t offset, fuse_file_info* info);
    void releasedir(fuse_req_t request, fuse_file_info* info);
    void statfs(fuse_req_t request);
    void setxattr(fuse_req_t request, fuse_ino_t number, char const* name, char const* value, size_t size, int flags);
    void getxattr(fuse_req_t request, fuse_ino_t number, char const* name, size_t size);
    void listxattr(fuse_req_t request, fuse_ino_t number, size_t size);
    void removexattr(fuse_req_t request, fuse_ino_t number, char const* name);
    // Waits (without a thread) until [range) of the inode's file is on disk, then runs `then`
    // with 0 or the errno to answer.
    void when_local(fuse_req_t request, std::shared_ptr<Inode> const& inode, Caller const& caller, ByteRange range,
        std::function<void(int)> then);

    std::shared_ptr<CfRoot> const m_root;
    std::shared_ptr<CfConnection> const m_connection;
    std::unique_ptr<FuseSession> m_session;

    std::mutex m_inodes_lock;
    std::unordered_map<FileKey, std::shared_ptr<Inode>, FileKeyHash> m_inodes; // guarded by m_inodes_lock
    std::shared_ptr<Inode> m_root_inode;
    UniqueFd m_root_fd; // O_PATH of the backing tree's folder, the only descriptor held for names

    std::mutex m_own_lock;
    std::map<pid_t, std::optional<PendingCreate>> m_own_threads; // guarded by m_own_lock

    // Handles given to the kernel; those whose release never came (the session ended first)
    // are freed with this object.
    std::mutex m_handles_lock;
    std::set<std::shared_ptr<OpenFile>*> m_open_files;  // guarded by m_handles_lock
    std::set<DirectoryHandle*> m_open_directories;      // guarded by m_handles_lock
    std::shared_ptr<OpenFile>* hold(std::shared_ptr<OpenFile> file);
    std::shared_ptr<OpenFile> let_go(uint64_t handle);
};

}
