// ZIP downloads of several items: the service call prepares the list of files and hands out a
// one-time token; the gateway route, which a page reaches with a plain form post, streams
// nothing clever: it builds the stored ZIP in memory, which is what a development service needs.
#include <chrono>

#include "devservice/service.h"
#include "devservice/service_util.h"
#include "devservice/zip_writer.h"

namespace drive::dev {

namespace {

// The most items one archive request may name.
constexpr size_t archive_item_limit = 1000;
// Jobs are timed with steady_clock, so setting the wall clock forward or back neither cuts this
// time short nor extends it.
constexpr auto archive_lifetime = std::chrono::minutes(10);

// A file name for the download's header: the archive's own name, plain characters only.
std::string download_name(std::string const& name)
{
    // The name ends up inside a quoted header value, so quotes, slashes and line breaks each
    // become an underscore. The loop works on bytes: in the default C locale a two-byte UTF-8
    // letter becomes two underscores. The unsigned type keeps such bytes within the range that
    // isalnum accepts.
    std::string safe;
    for (unsigned char c : name)
        safe += (std::isalnum(c) || c == ' ' || c == '-' || c == '_' || c == '.') ? char(c) : '_';
    return safe.empty() ? "download" : safe;
}

}

// Holds the lock throughout, because it reads the tree and also writes m_archives. Only paths and
// revision ids are gathered here; no file content is read until the token is redeemed in
// download_archive.
Reply DevService::create_archive(Caller const& caller, std::string_view ns_text, std::string_view body)
{
    std::lock_guard lock(m_lock);
    return answer([&]() -> Outcome<Reply> {
        auto ns = TRY(readable_namespace(caller, ns_text));
        auto json = TRY(parse_body(body));
        auto fields = JsonFields::of(json, "archive");
        if (!fields)
            return refuse(bad_request(fields.error()));
        auto const* ids = fields->optional("nodeIds");
        if (!ids || !ids->is_array() || ids->empty() || ids->size() > archive_item_limit)
            return refuse(problem(400, "bad_request", "nodeIds must list 1 to 1000 items"));
        auto name = TRY(field(fields->optional_string("name"))).value_or("");
        // The job is built locally and stored at the very end, so a refusal for any one item
        // leaves no half-filled archive behind.
        ArchiveJob job;
        job.ns = ns;
        job.name = name.empty() ? "download" : name;
        job.expires = std::chrono::steady_clock::now() + archive_lifetime;
        uint64_t bytes = 0;
        for (auto const& id : *ids) {
            if (!id.is_string())
                return refuse(problem(400, "bad_request", "nodeIds must be ids"));
            auto root = TRY(node_in(ns, id.get<std::string>()));
            if (root.trashed_at || !root.parent_id)
                return refuse(problem(404, "not_found", "no such node"));
            // Each node's path inside the archive: its name under the chosen item's.
            std::unordered_map<Uuid, std::string> paths;
            // This loop relies on subtree listing a folder before what it holds: a node whose
            // parent has no path yet is skipped as if it were under a trashed folder.
            for (auto const& node : TRY(subtree(root.id))) {
                if (node.trashed_at)
                    continue;
                auto parent = node.parent_id ? paths.find(*node.parent_id) : paths.end();
                if (node.id != root.id && parent == paths.end())
                    continue; // under a trashed folder
                // The chosen item starts the path and its ancestors are left out: choosing "Docs",
                // which holds "a" with "b.txt" inside, gives "Docs/a/b.txt".
                auto path = node.id == root.id ? node.name : parent->second + "/" + node.name;
                paths.emplace(node.id, path);
                // Folders only lend their names to paths, so an empty folder leaves no entry in
                // the archive.
                if (node.kind == NodeKind::File && node.revision_id) {
                    job.files.emplace_back(path, *node.revision_id);
                    bytes += uint64_t(node.size);
                }
            }
        }
        // Judged from the recorded sizes, so an archive beyond the ZIP writer's limits is refused
        // before any block is read.
        if (!ZipWriter::fits(job.files.size(), bytes))
            return refuse(problem(413, "archive_too_large", "the archive would be too large"));
        auto token = new_id().to_string() + new_id().to_string();
        // Expired jobs are swept only when a new one is made; until then they stay in the map,
        // which is why download_archive checks the expiry itself.
        std::erase_if(m_archives, [](auto const& entry) { return entry.second.expires < std::chrono::steady_clock::now(); });
        m_archives.emplace(token, std::move(job));
        OrderedJson reply = OrderedJson::object();
        reply["url"] = m_public_url + "/v1/archives";
        reply["token"] = token;
        reply["infectedSkipped"] = 0;
        return json_reply(200, reply);
    });
}

// There is no caller here: the token alone selects the job. Access to the namespace was checked
// when the job was created and is not checked again.
Reply DevService::download_archive(std::optional<std::string> const& token)
{
    return answer([&]() -> Outcome<Reply> {
        ArchiveJob job;
        std::vector<std::vector<std::string>> contents;
        {
            std::lock_guard lock(m_lock);
            auto found = token ? m_archives.find(*token) : m_archives.end();
            if (found == m_archives.end() || found->second.expires < std::chrono::steady_clock::now())
                return refuse(problem(404, "not_found", "no such archive"));
            // One download per token: a token seen once (in a log, say) opens nothing again.
            job = std::move(found->second);
            // The job is moved out first because erasing destroys the entry. Since this comes
            // before the revisions and blocks are read, a download that fails later has used up
            // its token too.
            m_archives.erase(found);
            auto* statement = TRY(m_db.cached("SELECT blocks FROM revisions WHERE id = ?"));
            // Adds one block list per file in the order of job.files, because the second loop
            // pairs the two by index.
            for (auto const& [path, revision] : job.files) {
                TRY(statement->bind_all(revision.to_string()));
                if (!TRY(statement->step()))
                    return refuse(problem(404, "not_found", "a file of the archive is gone"));
                auto hashes = TRY(parse_json(TRY(statement->column_text(0))));
                // The same cached statement serves the next file, so it is reset once its text has
                // been read.
                statement->reset();
                std::vector<std::string> list;
                for (auto const& hash : hashes)
                    list.push_back(hash.is_string() ? hash.get<std::string>() : std::string());
                contents.push_back(std::move(list));
            }
        }
        // From here on only local copies and the block store are used, so reading the blocks and
        // building the ZIP do not hold up other calls.
        ZipWriter zip;
        for (size_t index = 0; index < job.files.size(); ++index) {
            std::string content;
            for (auto const& text : contents[index]) {
                auto hash = parse_content_hash(text);
                // A hash that cannot be parsed and a block that is not there end the same way. The
                // reply is built only after the last file, so a page gets a whole archive or an
                // error, never a shortened one.
                auto bytes = hash ? TRY(m_blocks->get(*hash)) : std::nullopt;
                if (!bytes)
                    return refuse(problem(500, "internal_server_error", "a block of the archive is missing"));
                content += *bytes;
            }
            zip.add(job.files[index].first, content);
        }
        Reply reply(200, zip.finish(), "application/zip");
        reply.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + download_name(job.name) + ".zip\"");
        return reply;
    });
}

}
