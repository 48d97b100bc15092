/*
 * Takes an update from a manifest address to an installed package. The builder decodes the key and
 * hands its settings to the facility; check() fetches the manifest and reads it into an
 * UpdateRelease, download() fetches the package that release names, and install() passes the bytes
 * to the installer. Both download() and install() go through verify(), so the signature is checked
 * on arrival and again before installing. These calls store nothing in the facility: the caller
 * carries the release and the bytes from one to the next.
 */
#include "desktop/updater/updater_facility.h"

#include "core/util/time.h"
#include "desktop/updater/update_http.h"

namespace drive {

namespace {

constexpr uint64_t max_manifest_bytes = 1 << 20;

CoreError release_error(std::string text) { return CoreError::serialization(std::move(text)); }

// `where` completes the message: key `url` with " for linux-x86_64" gives "the release JSON has no
// `url` for linux-x86_64". A null counts as missing, while an empty string is accepted.
Result<std::string> text_field(Json const& object, char const* key, std::string const& where)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return fail(release_error("the release JSON has no `" + std::string(key) + "`" + where));
    if (!it->is_string())
        return fail(release_error("the release JSON's `" + std::string(key) + "`" + where + " is not a string"));
    return it->get<std::string>();
}

}

UpdaterFacility::Builder& UpdaterFacility::Builder::endpoint(std::string url)
{
    m_endpoint = std::move(url);
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::public_key(std::string key)
{
    m_public_key = std::move(key);
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::target(std::string target)
{
    m_target = std::move(target);
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::timeout(std::chrono::milliseconds timeout)
{
    m_timeout = timeout;
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::stall_window(std::chrono::seconds window)
{
    m_stall_window = window;
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::max_package_bytes(uint64_t bytes)
{
    m_max_package_bytes = bytes;
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::installer(SelfInstall installer)
{
    m_installer = std::move(installer);
    return *this;
}

UpdaterFacility::Builder& UpdaterFacility::Builder::user_agent(std::string agent)
{
    m_user_agent = std::move(agent);
    return *this;
}

// Moves the builder's fields out, so a builder is good for one facility. Only the key is checked
// here: an empty endpoint is reported by check() and a missing installer by install().
Result<UpdaterFacility> UpdaterFacility::Builder::build() &&
{
    UpdaterFacility facility;
    facility.m_key = TRY(decode_update_key(m_public_key));
    facility.m_endpoint = std::move(m_endpoint);
    facility.m_target = std::move(m_target);
    facility.m_timeout = m_timeout;
    facility.m_stall_window = m_stall_window;
    facility.m_max_package_bytes = m_max_package_bytes;
    facility.m_installer = std::move(m_installer);
    facility.m_user_agent = std::move(m_user_agent);
    return facility;
}

Result<UpdateRelease> read_release(std::string_view body, std::string_view target)
{
    auto parsed = parse_json(body);
    if (!parsed)
        return fail(release_error("the release JSON cannot be read: " + parsed.error().message()));
    auto& manifest = *parsed;
    if (!manifest.is_object())
        return fail(release_error("the release JSON is not an object"));
    UpdateRelease release;
    release.version = TRY(text_field(manifest, "version", ""));
    if (auto it = manifest.find("notes"); it != manifest.end() && !it->is_null()) {
        if (!it->is_string())
            return fail(release_error("the release JSON's `notes` is not a string"));
        release.notes = it->get<std::string>();
    }
    // The date is checked but gets no field of its own; one that cannot be read rejects the whole
    // release.
    if (auto it = manifest.find("pub_date"); it != manifest.end() && !it->is_null()) {
        if (!it->is_string() || !parse_timestamp(it->get<std::string>()))
            return fail(release_error("the release JSON's `pub_date` is not a date and time"));
    }
    // Once `platforms` is present, `url` and `signature` at the top level are ignored, and a
    // missing entry for the target is an error rather than a reason to fall back on them. A null
    // `platforms` counts as absent.
    if (auto platforms = manifest.find("platforms"); platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail(release_error("the release JSON's `platforms` is not an object"));
        auto entry = platforms->find(target);
        if (entry == platforms->end() || !entry->is_object())
            return fail(release_error("the release JSON has no platform entry for " + std::string(target)));
        std::string where = " for " + std::string(target);
        release.package_url = TRY(text_field(*entry, "url", where));
        release.signature = TRY(text_field(*entry, "signature", where));
    } else {
        release.package_url = TRY(text_field(manifest, "url", ""));
        release.signature = TRY(text_field(manifest, "signature", ""));
    }
    // Moved last, because `platforms` and `entry` above point into this same object.
    release.manifest = std::move(manifest);
    return release;
}

Result<std::optional<UpdateRelease>> UpdaterFacility::check() const
{
    if (m_endpoint.empty())
        return fail(CoreError::invalid_value("the updater has no endpoint"));
    FetchLimits limits;
    limits.total = m_timeout;
    limits.connect_timeout = m_timeout;
    limits.max_body_bytes = max_manifest_bytes;
    auto answer = TRY(fetch_update_resource(m_endpoint, "application/json", m_user_agent, limits));
    // 204 lies within 200 to 299, so it must be handled before that range is accepted; otherwise
    // its empty body would be read as a manifest and fail.
    if (answer.status == 204)
        return std::optional<UpdateRelease>();
    if (answer.status < 200 || answer.status > 299)
        return fail(CoreError::remote("Could not fetch a valid release JSON from the remote"));
    return std::optional<UpdateRelease>(TRY(read_release(answer.body.view(), m_target)));
}

Result<PackageBytes> UpdaterFacility::download(UpdateRelease const& release) const
{
    FetchLimits limits;
    limits.stall_window = m_stall_window;
    limits.connect_timeout = m_timeout;
    limits.max_body_bytes = m_max_package_bytes;
    auto answer = TRY(fetch_update_resource(release.package_url, "application/octet-stream", m_user_agent, limits));
    if (answer.status < 200 || answer.status > 299) {
        std::string status = std::to_string(answer.status);
        auto reason = canonical_reason(answer.status);
        // A status without a known reason is shown as its number alone.
        if (!reason.empty())
            status += " " + std::string(reason);
        return fail(CoreError::remote("`Download request failed with status: " + status + "`"));
    }
    // This must come before the move: the view reads the body's own storage, and bytes that fail
    // the check must not leave this method.
    TRY(verify(release, answer.body.view()));
    return std::move(answer.body);
}

Result<void> UpdaterFacility::verify(UpdateRelease const& release, std::string_view bytes) const
{
    // The release keeps the signature as received, so it is decoded on each call; a text that
    // cannot be decoded fails here, before the bytes are looked at.
    auto signature = TRY(decode_minisign_signature(release.signature));
    return verify_minisign(m_key, signature, bytes);
}

Result<void> UpdaterFacility::install(UpdateRelease const& release, std::string_view bytes) const
{
    // Nothing reaches the installer unless verify() succeeds in this same call, whatever the
    // caller checked before.
    TRY(verify(release, bytes));
    if (!m_installer)
        return fail(CoreError::invalid_value("the updater has no installer"));
    return m_installer->install(bytes, release.version);
}

}
