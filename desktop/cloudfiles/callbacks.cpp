/*
 * Answers the platform's callbacks on connected roots: content fetches, deletes, renames,
 * placeholder lookups and finished dehydrations. Each handler first turns the callback into a
 * request that holds its root, and does nothing when the root is no longer connected. Fetches run
 * in a job of their own and answer by transferring data or failing a range. Deletes and renames
 * are acknowledged before the store and the root's `known` map change, so whatever can refuse them
 * has to be decided ahead of that answer.
 */
#include "desktop/cloudfiles/callbacks.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/model/local_path.h"
#include "core/stream/local_ops.h"
#include "core/stream/stream_worker.h"
#include "desktop/cloudfiles/apply.h"
#include "desktop/cloudfiles/settle.h"
#include "desktop/cloudfiles/store_paths.h"

namespace drive {

namespace {

void acknowledge(CloudFiles& cloud, CallbackRequest const& request, CfOperationType type, CfStatus status)
{
    CfOperationInfo operation { type, request.connection_key, request.transfer_key, request.request_key };
    CfOperationParameters parameters;
    parameters.completion_status = status;
    (void)cloud.platform().execute(operation, parameters);
}

// Fails just the given range of the fetch. Ranges already transferred are not touched, so a caller
// can report a missing tail alone.
void send_failure(CloudFiles& cloud, FetchRequest const& fetch, int64_t offset, int64_t length)
{
    auto const& request = fetch.request;
    CfOperationInfo operation { CfOperationType::TransferData, request.connection_key, request.transfer_key,
        request.request_key };
    CfOperationParameters parameters;
    parameters.completion_status = cf_status_unsuccessful;
    parameters.offset = offset;
    parameters.length = length;
    (void)cloud.platform().execute(operation, parameters);
}

void send_fetch_failure(CloudFiles& cloud, FetchRequest const& fetch)
{
    send_failure(cloud, fetch, fetch.required_offset, fetch.required_length);
}

// Sends the file from offset 0 in full pieces (the last one shorter): the bytes sent, none on
// any failure.
std::optional<int64_t> send_pieces(CloudFiles& cloud, FetchRequest const& fetch, int fd)
{
    auto const& request = fetch.request;
    CfOperationInfo operation { CfOperationType::TransferData, request.connection_key, request.transfer_key,
        request.request_key };
    // With a piece size of P, a file of 2P + 5 bytes goes out as P, P and 5 bytes at offsets 0, P
    // and 2P, and the result is 2P + 5. The one buffer is refilled for every piece.
    std::vector<uint8_t> buffer(transfer_piece_size, 0);
    int64_t offset = 0;
    for (;;) {
        size_t filled = 0;
        bool at_end = false;
        // A single read may return fewer bytes than asked for before the end of the file, so
        // reading goes on until the buffer is full or the file ends. Without this, a piece in the
        // middle could be short.
        while (filled < buffer.size()) {
            ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::nullopt;
            if (got == 0) {
                at_end = true;
                break;
            }
            filled += size_t(got);
        }
        // Reached for an empty file, and for one whose length is an exact multiple of the piece
        // size: the end shows up only on the next, empty read, and no piece of length 0 is sent.
        if (filled == 0)
            return offset;
        CfOperationParameters piece;
        piece.buffer = std::span<uint8_t const>(buffer.data(), filled);
        piece.offset = offset;
        piece.length = int64_t(filled);
        if (!cloud.platform().execute(operation, piece))
            return std::nullopt;
        offset += int64_t(filled);
        if (at_end)
            return offset;
    }
}

// Streams the item to the platform as its blocks arrive, each block in pieces of at most
// transfer_piece_size at its own offset, the block the request needs first: the end of the
// content, none on any failure. A piece the platform refuses (the file was replaced, the fetch
// ended) ends the download.
std::optional<int64_t> stream_pieces(CloudFiles& cloud, FetchRequest const& fetch, std::optional<Uuid> expected)
{
    auto const& request = fetch.request;
    CfOperationInfo operation { CfOperationType::TransferData, request.connection_key, request.transfer_key,
        request.request_key };
    // The highest offset delivered, not the sum of the bytes: the needed block comes first, so
    // blocks can arrive out of order. Bytes 8 to 12 followed by 0 to 8 leave it at 12.
    int64_t end = 0;
    StreamRead read;
    // Clamped before the cast, since a negative offset would turn into a huge unsigned one.
    read.first_needed = uint64_t(std::max<int64_t>(fetch.required_offset, 0));
    read.deliver = [&](uint64_t offset, std::string_view bytes) -> Result<void> {
        while (!bytes.empty()) {
            auto take = std::min(bytes.size(), transfer_piece_size);
            CfOperationParameters piece;
            piece.buffer = std::span<uint8_t const>(reinterpret_cast<uint8_t const*>(bytes.data()), take);
            piece.offset = int64_t(offset);
            piece.length = int64_t(take);
            if (!cloud.platform().execute(operation, piece))
                return fail(CoreError::cancelled("the platform refused a piece"));
            offset += take;
            bytes.remove_prefix(take);
            end = std::max(end, int64_t(offset));
        }
        return {};
    };
    // `read.deliver` captures locals by reference, which works because `end` is read only after
    // this call has returned.
    if (!cloud.stream_content()(*request.root->store, request.identity->node_id, expected, request.root->temp_folder, read))
        return std::nullopt;
    return end;
}

std::optional<int64_t> hydrate_and_send(CloudFiles& cloud, FetchRequest const& fetch, std::optional<Uuid> expected);

// The store's folder at the parent of a rename's target, exactly as named there. A folder the
// user made and no settle has reached yet is settled first, from the topmost such folder down.
std::optional<StreamEntry> target_folder(CloudFiles& cloud, SyncRoot& root, std::string const& parent)
{
    // Asked once before and once after settling. A store error, an unknown path and an entry that
    // is not a folder all count as not found.
    auto resolve = [&]() -> std::optional<StreamEntry> {
        auto entry = entry_at_path(*root.store, parent, NameMatch::Exact);
        if (!entry || !*entry || (*entry)->kind != NodeKind::Folder)
            return std::nullopt;
        return **entry;
    };
    if (auto found = resolve())
        return found;
    // The first folder on the way down that the store does not know.
    size_t end = 0;
    // For "a/b/c" the prefixes tried are "a", "a/b" and "a/b/c". The search starts one past the
    // last slash, except on the first round, and the final round finds no slash and takes the
    // whole path.
    for (;;) {
        end = parent.find('/', end + (end ? 1 : 0));
        auto prefix = parent.substr(0, end);
        auto entry = entry_at_path(*root.store, prefix, NameMatch::Exact);
        if (!entry)
            return std::nullopt;
        if (!*entry) {
            // Only a folder that exists on disk is settled; a file or a missing path ends the
            // search. One call is made, for the topmost unknown folder, and the lookup after the
            // loop decides whether the target is now known.
            auto local = root.folder / prefix;
            auto attributes = cloud.platform().attributes(local);
            if (!attributes || attributes->kind != CfEntryKind::Folder)
                return std::nullopt;
            settle_path(cloud, root, local);
            break;
        }
        if (end == std::string::npos)
            break;
    }
    return resolve();
}

}

// None when the context no longer belongs to a connected root. The identity stays empty when the
// callback carries none, so callers must check it before use. A process id of 0 never counts as
// our own.
std::optional<CallbackRequest> resolve_callback(CloudFiles& cloud, CfCallbackInfo const& info)
{
    auto root = cloud.connected_root(info.context);
    if (!root)
        return std::nullopt;
    CallbackRequest request;
    request.root = std::move(*root);
    request.connection_key = info.connection_key;
    request.transfer_key = info.transfer_key;
    request.request_key = info.request_key;
    if (info.identity)
        request.identity = parse_file_identity(*info.identity);
    // The platform reports the process (thread group), not the thread that asked.
    request.own_process = info.process_id != 0 && info.process_id == uint32_t(::getpid());
    return request;
}

void on_fetch_data(CloudFiles& cloud, CfCallbackInfo const& info, CfFetchDataParameters const& parameters)
{
    auto request = resolve_callback(cloud, info);
    if (!request)
        return;
    // The job runs after this callback may have returned, so it gets its own copies of the range
    // and the request, and a shared pointer that keeps the CloudFiles object alive.
    FetchRequest fetch { std::move(*request), parameters.required_offset, parameters.required_length };
    (void)cloud.jobs().spawn("cloudfiles-fetch", [cloud = cloud.shared_from_this(), fetch = std::move(fetch)] {
        run_fetch(*cloud, fetch);
    });
}

// Streams when a streaming function is set, and otherwise downloads to a temporary file first.
// With neither, or without an identity, the required range fails at once.
void run_fetch(CloudFiles& cloud, FetchRequest const& fetch)
{
    auto const& request = fetch.request;
    if (!request.identity || (!cloud.stream_content() && !cloud.hydrate_item())) {
        send_fetch_failure(cloud, fetch);
        return;
    }
    // A pending placeholder asks for no particular revision; any other asks for the one recorded
    // in its identity.
    auto expected = request.identity->pending ? std::nullopt : request.identity->revision;
    std::optional<int64_t> sent;
    if (cloud.stream_content()) {
        sent = stream_pieces(cloud, fetch, expected);
    } else {
        sent = hydrate_and_send(cloud, fetch, expected);
    }
    // The whole required range is failed, even if some pieces of it were already sent.
    if (!sent) {
        send_fetch_failure(cloud, fetch);
        return;
    }
    // Content shorter than the placeholder (a listing that claimed more bytes than there are):
    // the bytes it lacks never come, and their readers are told so now rather than after the
    // fetch timeout.
    int64_t required_end = fetch.required_offset + std::max<int64_t>(fetch.required_length, 0);
    // With 50 bytes required from offset 100 and content ending at 120, the range from 120 on, 30
    // bytes, fails. Content ending at 80 fails all 50 from offset 100, because the start is never
    // before the required offset.
    if (*sent < required_end) {
        int64_t from = std::max(*sent, fetch.required_offset);
        send_failure(cloud, fetch, from, required_end - from);
    }
}

namespace {

std::optional<int64_t> hydrate_and_send(CloudFiles& cloud, FetchRequest const& fetch, std::optional<Uuid> expected)
{
    auto const& request = fetch.request;
    auto temporary = cloud.hydrate_item()(*request.root->store, request.identity->node_id, expected, request.root->temp_folder);
    if (!temporary)
        return std::nullopt;
    std::optional<int64_t> sent;
    {
        // O_NOFOLLOW makes the open fail if the path is a symbolic link. The inner scope closes
        // the descriptor before the file is removed.
        UniqueFd fd(::open(temporary->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid())
            sent = send_pieces(cloud, fetch, fd.get());
    }
    // The temporary file goes whether or not sending worked, and a failed removal does not change
    // the result.
    std::error_code ignored;
    std::filesystem::remove(*temporary, ignored);
    return sent;
}

}

void on_notify_delete(CloudFiles& cloud, CfCallbackInfo const& info)
{
    auto request = resolve_callback(cloud, info);
    if (!request)
        return;
    // Deletes made by this process, such as a projection removing a placeholder, must not be
    // recorded in the store as deletes by the user.
    if (request->own_process) {
        acknowledge(cloud, *request, CfOperationType::AckDelete, cf_status_success);
        return;
    }
    auto& root = *request->root;
    if (!root.store->writable) {
        acknowledge(cloud, *request, CfOperationType::AckDelete, cf_status_access_denied);
        return;
    }
    acknowledge(cloud, *request, CfOperationType::AckDelete, cf_status_success);
    if (!request->identity)
        return;
    (void)delete_item(*root.store, request->identity->node_id);
    root.known.forget(request->identity->node_id);
}

// A rename ends in one of three ways: refused, taken as a delete when the target lies outside the
// root, or recorded as a new name and parent.
void on_notify_rename(CloudFiles& cloud, CfCallbackInfo const& info, CfRenameParameters const& parameters)
{
    auto request = resolve_callback(cloud, info);
    if (!request)
        return;
    if (request->own_process) {
        acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_success);
        return;
    }
    auto& root = *request->root;
    if (!root.store->writable) {
        acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_access_denied);
        return;
    }
    if (!request->identity) {
        acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_success);
        return;
    }
    auto node = request->identity->node_id;
    // Names compare byte for byte: Linux folders differ by letter case.
    auto const& folder = root.folder.native();
    auto const& target = parameters.target_path.native();
    // The slash check keeps a sibling out: for the root "/d/root", the target "/d/root2/a" starts
    // with the same text but is outside. The size check comes first so that the index is valid.
    bool inside = target.size() > folder.size() && target.starts_with(folder) && target[folder.size()] == '/';
    if (!inside) {
        acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_success);
        // Looked up before anything is forgotten, because its path is needed to drop the entries
        // below a moved folder as well.
        auto known = root.known.find(node);
        (void)delete_item(*root.store, node);
        if (known)
            root.known.forget_at_or_below(known->path);
        root.known.forget(node);
        return;
    }
    auto relative = relative_path(root.folder, parameters.target_path);
    // The parent is found, and settled if need be, before the answer, since a rename whose target
    // folder the store cannot name is still refused here.
    std::optional<StreamEntry> parent;
    if (relative && !relative->empty())
        parent = target_folder(cloud, root, std::string(parent_store_path(*relative)));
    if (!parent) {
        acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_access_denied);
        return;
    }
    acknowledge(cloud, *request, CfOperationType::AckRename, cf_status_success);
    UpdateRequest change;
    change.name = std::string(store_path_name(*relative));
    change.parent = parent->id;
    // If the store does not take the change, `known` keeps the old paths.
    if (!update_item(*root.store, node, change))
        return;
    if (auto known = root.known.find(node))
        root.known.move_at_or_below(known->path, *relative);
}

// Gives the placeholder for one path on demand, ahead of the projection, and only while
// `folder_behind` holds for the store. The root's own path gets none.
std::optional<CfPlaceholderCreateInfo> on_fetch_placeholder(CloudFiles& cloud, CfCallbackInfo const& info)
{
    auto request = resolve_callback(cloud, info);
    if (!request || !folder_behind(*request->root->store))
        return std::nullopt;
    auto& root = *request->root;
    auto relative = relative_path(root.folder, info.path);
    if (!relative || relative->empty())
        return std::nullopt;
    // Only where the projection would show it.
    for (std::string_view rest = *relative;;) {
        auto slash = rest.find('/');
        // Every part of the path is checked, not just the last: "a/b:c/d" is turned down at "b:c",
        // as nothing below such a folder is shown.
        if (!is_valid_windows_name(rest.substr(0, slash)))
            return std::nullopt;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    auto entry = entry_at_path(*root.store, *relative, NameMatch::Exact);
    // An entry already in `known` gets no second placeholder, even if it is known at another path.
    if (!entry || !*entry || root.known.find((*entry)->id))
        return std::nullopt;
    auto placeholder = placeholder_of(**entry);
    // Recorded as in sync along with the answer, so a repeated lookup finds the entry in `known`
    // and returns none.
    record_mapping(root, *relative, **entry, service_identity(**entry), true);
    return placeholder;
}

void on_dehydrate_completion(CloudFiles& cloud, CfCallbackInfo const& info)
{
    auto request = resolve_callback(cloud, info);
    if (!request || !request->identity)
        return;
    (void)evict_item(*request->root->store, request->identity->node_id);
}

}
