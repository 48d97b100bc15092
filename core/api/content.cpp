/*
 * Translates between JSON and the records used to download, upload and commit file content, and
 * picks a media type from a file name. Decoding wraps the value, reads the fields in turn and
 * returns the first error. Encoding fills an OrderedJson, so keys go out in the order they are
 * assigned. ConflictOrigin goes both ways, and two helpers write it to a string and read it back.
 */
#include "core/api/content.h"

#include <limits>

#include "core/api/wire.h"

namespace drive {

Result<ApiManifestBlock> ApiManifestBlock::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiManifestBlock block;
    block.hash = TRY(content_hash_field(fields, "hash"));
    auto size = TRY(fields.uint64("size"));
    // The size is read as 64 bits and checked before it is narrowed: 4294967295 passes, while
    // 4294967296 is an error instead of wrapping to 0.
    if (size > std::numeric_limits<uint32_t>::max())
        return fail(CoreError::serialization("integer out of range for " + field_name(fields, "size") + ": " + std::to_string(size)));
    block.size = static_cast<uint32_t>(size);
    return block;
}

Result<ApiManifest> ApiManifest::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiManifest manifest;
    manifest.revision_id = TRY(uuid_field(fields, "revisionId"));
    manifest.size = TRY(fields.uint64("size"));
    manifest.blocks = TRY(array_field<ApiManifestBlock>(fields, "blocks", [](Json const& item) { return ApiManifestBlock::from_json(item); }));
    manifest.transfer_token = TRY(defaulted_string(fields, "transferToken"));
    manifest.gateway_url = TRY(fields.string("gatewayUrl"));
    return manifest;
}

Result<ApiUploadPlan> ApiUploadPlan::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ApiUploadPlan plan;
    plan.upload_session_id = TRY(uuid_field(fields, "uploadSessionId"));
    // The array holds bare hashes, not objects, so its elements have no field names of their own;
    // they are all decoded under the name of `missing`.
    auto what = field_name(fields, "missing");
    plan.missing = TRY(array_field<ContentHash>(fields, "missing", [&](Json const& item) { return content_hash_value(item, what); }));
    plan.transfer_token = TRY(defaulted_string(fields, "transferToken"));
    plan.gateway_url = TRY(fields.string("gatewayUrl"));
    return plan;
}

// Must stay in step with from_json below: stored text is read back through it, so a key renamed on
// one side only would make that text fail to decode.
OrderedJson ConflictOrigin::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["nodeId"] = node_id.to_string();
    json["reason"] = conflict_reason_text(reason);
    return json;
}

Result<ConflictOrigin> ConflictOrigin::from_json(Json const& value)
{
    auto fields = TRY(JsonFields::of(value, record_name));
    ConflictOrigin origin;
    origin.node_id = TRY(uuid_field(fields, "nodeId"));
    // fields.required yields a pointer to the member; the inner TRY returns on failure, before the
    // pointer is dereferenced.
    origin.reason = TRY(conflict_reason_from_json(*TRY(fields.required("reason")), field_name(fields, "reason")));
    return origin;
}

std::string serialize_conflict_origin(ConflictOrigin const& origin)
{
    return write_json(origin.to_json());
}

Result<ConflictOrigin> deserialize_conflict_origin(std::string_view text)
{
    // Syntax errors are reported here with the record's name in the message; errors in the fields
    // come from from_json unchanged.
    auto value = parse_json(text);
    if (!value)
        return fail(CoreError::serialization("invalid JSON for " + std::string(ConflictOrigin::record_name) + ": " + value.error().message()));
    return ConflictOrigin::from_json(*value);
}

OrderedJson ApiCommitRevision::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["revisionId"] = revision_id.to_string();
    json["uploadSessionId"] = upload_session_id.to_string();
    json["nodeId"] = node_id.to_string();
    json["parentId"] = parent_id.to_string();
    json["name"] = name;
    json["baseRevisionId"] = optional_uuid_json(base_revision_id);
    json["size"] = size;
    json["contentHash"] = content_hash.to_hex();
    json["mimeType"] = mime_type;
    OrderedJson block_list = OrderedJson::array();
    // Blocks go out as plain hex strings without sizes, unlike in blocks_query_to_json, which
    // pairs each hash with its size.
    for (auto const& block : blocks)
        block_list.push_back(block.to_hex());
    json["blocks"] = std::move(block_list);
    if (conflict_of)
        json["conflictOf"] = conflict_of->to_json();
    return json;
}

OrderedJson blocks_query_to_json(std::vector<ApiBlockRef> const& blocks, std::optional<Uuid> const& target_id)
{
    OrderedJson block_list = OrderedJson::array();
    for (auto const& block : blocks) {
        OrderedJson entry = OrderedJson::object();
        entry["hash"] = block.hash.to_hex();
        entry["size"] = block.size;
        block_list.push_back(std::move(entry));
    }
    OrderedJson json = OrderedJson::object();
    json["blocks"] = std::move(block_list);
    if (target_id)
        json["targetId"] = target_id->to_string();
    return json;
}

namespace {
// Both views point at string literals, so mime_type_for can return a type that outlives the
// caller's file name.
struct MimeRow {
    std::string_view extension;
    std::string_view type;
};

// Searched from the top by exact comparison, so extensions must be written in lower case and
// without the dot. Aliases need rows of their own, as "jpg" and "jpeg" have.
constexpr MimeRow mime_table[] = {
    { "txt", "text/plain" },
    { "md", "text/markdown" },
    { "csv", "text/csv" },
    { "html", "text/html" },
    { "htm", "text/html" },
    { "css", "text/css" },
    { "js", "text/javascript" },
    { "json", "application/json" },
    { "xml", "application/xml" },
    { "pdf", "application/pdf" },
    { "zip", "application/zip" },
    { "gz", "application/gzip" },
    { "tar", "application/x-tar" },
    { "7z", "application/x-7z-compressed" },
    { "rar", "application/vnd.rar" },
    { "png", "image/png" },
    { "jpg", "image/jpeg" },
    { "jpeg", "image/jpeg" },
    { "gif", "image/gif" },
    { "webp", "image/webp" },
    { "heic", "image/heic" },
    { "svg", "image/svg+xml" },
    { "bmp", "image/bmp" },
    { "tif", "image/tiff" },
    { "tiff", "image/tiff" },
    { "mp3", "audio/mpeg" },
    { "m4a", "audio/mp4" },
    { "wav", "audio/wav" },
    { "ogg", "audio/ogg" },
    { "flac", "audio/flac" },
    { "mp4", "video/mp4" },
    { "mov", "video/quicktime" },
    { "webm", "video/webm" },
    { "mkv", "video/x-matroska" },
    { "avi", "video/x-msvideo" },
    { "doc", "application/msword" },
    { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
    { "xls", "application/vnd.ms-excel" },
    { "xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet" },
    { "ppt", "application/vnd.ms-powerpoint" },
    { "pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation" },
    { "odt", "application/vnd.oasis.opendocument.text" },
    { "ods", "application/vnd.oasis.opendocument.spreadsheet" },
    { "odp", "application/vnd.oasis.opendocument.presentation" },
    { "rtf", "application/rtf" },
};

constexpr std::string_view default_mime_type = "application/octet-stream";
}

// "Photo.JPG" has its last dot at index 5, which gives "JPG", lowered to "jpg" and found as
// image/jpeg. "a.tar.gz" yields only "gz" and so application/gzip. A name that ends in a dot has
// an empty extension, which no row matches.
std::string_view mime_type_for(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos)
        return default_mime_type;
    std::string extension(file_name.substr(dot + 1));
    // Only A to Z are lowered, by arithmetic, so the result does not depend on the locale: 'J' -
    // 'A' + 'a' is 'j'. Other bytes stay as they are.
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto const& row : mime_table) {
        if (row.extension == extension)
            return row.type;
    }
    return default_mime_type;
}

}
