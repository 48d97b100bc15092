/*
 * Carries out deletes and renames in a root's tree, asking the provider first when a placeholder
 * is affected. delete_entry and rename_entry check the request, pack the system call into a
 * closure, and either run it at once or hand it to ask(), which runs it when the acknowledgement
 * comes. Checks that can refuse a request come before the question, so the provider is not asked
 * about a change already known to fail. Each path ends in one call of `done` with an errno, which
 * wait_outcome turns into a blocking result.
 */
#include "desktop/platform/cloudfiles/entry_changes.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "desktop/platform/cloudfiles/placeholder_files.h"
#include "desktop/platform/cloudfiles/placeholder_state.h"

namespace drive {

namespace {

// Asks only for the attribute's length, so an identity of zero bytes counts too. It goes through
// the /proc path because fgetxattr does not accept an O_PATH descriptor.
bool has_identity(int entry_fd)
{
    return ::getxattr(proc_fd_path(entry_fd).c_str(), placeholder_identity_attribute, nullptr, 0) >= 0;
}

// A folder that cannot be listed counts as not empty, so the callers refuse the change with
// ENOTEMPTY.
bool is_empty_folder(int entry_fd)
{
    auto entries = list_folder(entry_fd);
    return entries && entries->empty();
}

// Offers the change to the provider's handler on a callback thread; `answer` runs when it is
// acknowledged, refused, or left unanswered.
void ask(std::shared_ptr<CfConnection> const& connection, CfOperationType acknowledgement, CfCallbackInfo info,
    std::optional<CfRenameParameters> rename, PendingChanges::Answer answer)
{
    // The change is registered before the thread starts, so an acknowledgement sent at once from
    // the handler already finds its key.
    CfRequestKey key = connection->changes->add(acknowledgement, std::move(answer));
    if (key == 0)
        return; // closed: the answer was refused already
    info.request_key = key;
    bool started;
    if (rename) {
        started = connection->threads.run("cloudfs-rename", [handler = connection->callbacks.notify_rename, info,
                                                                 parameters = *rename] { handler(info, parameters); });
    } else {
        started = connection->threads.run("cloudfs-delete", [handler = connection->callbacks.notify_delete, info] {
            handler(info);
        });
    }
    // No handler will run, so the pending change is completed here as failed; otherwise the
    // requester would wait for an acknowledgement that nobody sends.
    if (!started)
        connection->changes->answer(key, acknowledgement, cf_status_unsuccessful);
}

}

CfCallbackInfo callback_info(CfConnection const& connection, int entry_fd, std::filesystem::path const& path,
    uint32_t process_id)
{
    CfCallbackInfo info;
    info.connection_key = connection.key;
    info.context = connection.context;
    info.path = path;
    info.process_id = process_id;
    struct stat status {};
    // When fstat fails, the request still goes out, with `directory` false and no identity. Links
    // and special files never get an identity.
    if (::fstat(entry_fd, &status) == 0) {
        info.directory = S_ISDIR(status.st_mode);
        if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
            auto state = read_placeholder_state(proc_fd_path(entry_fd));
            if (state)
                info.identity = state->identity;
        }
    }
    return info;
}

void delete_entry(std::shared_ptr<CfConnection> connection, UniqueFd parent, std::string name, std::filesystem::path path,
    uint32_t process_id, ChangeDone done)
{
    UniqueFd entry(::openat(parent.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid())
        return done(errno);
    auto status = stat_of(entry.get());
    if (!status)
        return done(EIO);
    bool folder = S_ISDIR(status->st_mode);
    // A folder that still holds entries cannot go; the provider must not hear of it.
    if (folder && !is_empty_folder(entry.get()))
        return done(ENOTEMPTY);
    // ChangeDone and the answer are std::function objects, which must be copyable, while UniqueFd
    // is move-only. Sharing it also keeps the parent open until a late acknowledgement has run
    // `perform`.
    auto shared_parent = std::make_shared<UniqueFd>(std::move(parent));
    auto perform = [shared_parent, name, folder] {
        return ::unlinkat(shared_parent->get(), name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    };
    // Links, FIFOs, sockets and devices are deleted without asking, as are files and folders
    // without an identity.
    bool placeholder = (S_ISREG(status->st_mode) || folder) && has_identity(entry.get());
    if (!placeholder || !connection || !connection->callbacks.notify_delete)
        return done(perform());
    auto info = callback_info(*connection, entry.get(), path, process_id);
    ask(connection, CfOperationType::AckDelete, std::move(info), std::nullopt,
        [perform, done](bool accepted, int refusal) {
            int outcome = accepted ? perform() : refusal;
            done(outcome);
            return outcome;
        });
}

void rename_entry(std::shared_ptr<CfConnection> connection, UniqueFd from_parent, std::string from_name, UniqueFd to_parent,
    std::string to_name, std::filesystem::path from_path, std::filesystem::path to_path, uint32_t process_id, unsigned flags,
    ChangeDone done)
{
    // Only the NOREPLACE bit may be set: flags 3 leaves 2 after the mask and is refused.
    if ((flags & ~static_cast<unsigned>(RENAME_NOREPLACE)) != 0)
        return done(EINVAL);
    UniqueFd source(::openat(from_parent.get(), from_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid())
        return done(errno);
    auto source_status = stat_of(source.get());
    if (!source_status)
        return done(EIO);
    UniqueFd target(::openat(to_parent.get(), to_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    std::optional<struct stat> target_status;
    if (target.valid()) {
        auto status = stat_of(target.get());
        if (!status)
            return done(EIO);
        target_status = *status;
        // Refused here so that the provider is not asked in vain. The flag still goes to
        // renameat2, which catches a target that appears while the acknowledgement is pending.
        if ((flags & RENAME_NOREPLACE) != 0)
            return done(EEXIST);
        if (status->st_dev == source_status->st_dev && status->st_ino == source_status->st_ino)
            return done(0); // both names are the same file: nothing to do
    } else if (errno != ENOENT) {
        // errno is still that of the openat for the target. ENOENT just means the new name is
        // free; any other error ends the rename.
        return done(errno);
    }

    auto is_placeholder = [](int fd, struct stat const& status) {
        return (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) && has_identity(fd);
    };
    bool source_placeholder = is_placeholder(source.get(), *source_status);
    bool target_placeholder = target_status && is_placeholder(target.get(), *target_status);

    auto from = std::make_shared<UniqueFd>(std::move(from_parent));
    auto to = std::make_shared<UniqueFd>(std::move(to_parent));
    auto perform = [from, from_name, to, to_name, flags] {
        return ::renameat2(from->get(), from_name.c_str(), to->get(), to_name.c_str(), flags) == 0 ? 0 : errno;
    };

    if (target_placeholder && !source_placeholder && S_ISREG(source_status->st_mode) && S_ISREG(target_status->st_mode)) {
        // An application saved the file by writing a new one and renaming it over the old: the
        // new content belongs to the same item.
        auto target_state = read_placeholder_state(proc_fd_path(target.get()));
        std::string source_path = proc_fd_path(source.get());
        // The state is written to the new file before the rename, so the target name never shows a
        // file without its identity. The identity goes last, because it is what makes
        // has_identity() see a placeholder. If a step fails, the source is stripped back to a
        // plain file and the old target stays untouched.
        if (!target_state || !write_in_sync(source_path, false) || !write_pin(source_path, target_state->pin)
            || !write_identity(source_path, *target_state->identity)) {
            (void)clear_placeholder_state(source_path);
            return done(EIO);
        }
        int outcome = perform();
        if (outcome != 0)
            (void)clear_placeholder_state(source_path);
        return done(outcome);
    }

    // The rename is a step of its own because it runs either right away or later, from the answer
    // to the delete question. It owns all it needs through copies and shared pointers, since this
    // function may have returned by then.
    auto rename_step = std::make_shared<std::function<void()>>();
    auto source_fd = std::make_shared<UniqueFd>(std::move(source));
    *rename_step = [connection, source_placeholder, source_fd, from_path, to_path, process_id, perform, done] {
        if (!source_placeholder || !connection || !connection->callbacks.notify_rename)
            return done(perform());
        auto info = callback_info(*connection, source_fd->get(), from_path, process_id);
        ask(connection, CfOperationType::AckRename, std::move(info), CfRenameParameters { to_path },
            [perform, done](bool accepted, int refusal) {
                int outcome = accepted ? perform() : refusal;
                done(outcome);
                return outcome;
            });
    };

    if (!target_placeholder || !connection || !connection->callbacks.notify_delete)
        return (*rename_step)();
    // A folder with entries cannot be replaced, so this is settled before the provider hears of a
    // delete.
    if (S_ISDIR(target_status->st_mode) && !is_empty_folder(target.get()))
        return done(ENOTEMPTY);
    auto info = callback_info(*connection, target.get(), to_path, process_id);
    // Accepting the delete removes nothing by itself: renameat2 replaces the target in the rename
    // step. That step may ask a second question, so for a placeholder over a placeholder the order
    // is delete, then rename. The 0 returned answers the delete alone; the rename's outcome
    // reaches `done` from rename_step.
    ask(connection, CfOperationType::AckDelete, std::move(info), std::nullopt,
        [rename_step, done](bool accepted, int refusal) {
            if (!accepted) {
                done(refusal);
                return refusal;
            }
            (*rename_step)();
            return 0;
        });
}

int wait_outcome(std::function<void(ChangeDone)> const& start)
{
    // Shared because std::promise is move-only and the callback must be copyable. A second
    // set_value would throw, so `start` has to report exactly once. Do not wait on the thread that
    // is to acknowledge the change, as that holds up the acknowledgement.
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    start([promise](int outcome) { promise->set_value(outcome); });
    return future.get();
}

}
