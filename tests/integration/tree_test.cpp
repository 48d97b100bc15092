/*
 * Checks the folder tree as a client sees it: changes to nodes guarded by versions, name clashes,
 * trash and restore, and listings read page by page. The first test is one long story in which
 * each step builds on the nodes and versions left by earlier ones, so its steps cannot be
 * reordered freely. Older copies of a node are kept on purpose, to send outdated versions later.
 * The second test follows page tokens until none is returned and compares the collected nodes with
 * those it made.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tests/integration/integration_fixture.h"

namespace drive::testing {
namespace {

using TreeIntegration = IntegrationTest;

// Sorting makes the comparisons independent of the order in which the service lists nodes.
std::vector<std::string> names_of(std::vector<RemoteNode> const& nodes)
{
    std::vector<std::string> names;
    for (auto const& node : nodes)
        names.push_back(node.node.name);
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(TreeIntegration, FoldersAreCreatedListedRenamedMovedTrashedAndRestored)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;

    auto photos = make_folder(client, ns, ns, "Photos");
    // The id of the namespace doubles as the id of its root folder, so it serves as parent for
    // top-level nodes.
    EXPECT_EQ(photos.node.parent_id, ns);
    EXPECT_EQ(photos.node.kind, NodeKind::Folder);
    EXPECT_FALSE(photos.trashed);
    EXPECT_TRUE(photos.modified_at.has_value());
    auto notes = make_folder(client, ns, ns, "Notes");
    auto children = must(client.list_children(ns, ns, std::nullopt, 100), "children");
    EXPECT_EQ(names_of(children.nodes), (std::vector<std::string> { "Notes", "Photos" }));
    EXPECT_FALSE(children.next_page_token.has_value());
    EXPECT_EQ(must(client.get_node(ns, photos.node.id), "get").node, photos.node);

    // Rename with the version the client holds; the old version is then refused with the
    // service's present copy of the node.
    auto renamed = must(client.update_node(ns, photos.node.id, ApiUpdateNode { photos.node.version, "Pictures", {} }), "rename");
    EXPECT_EQ(renamed.node.name, "Pictures");
    EXPECT_GT(renamed.node.version, photos.node.version);
    // The photos variable still holds the version from before the rename, which makes this update
    // outdated.
    auto stale = client.update_node(ns, photos.node.id, ApiUpdateNode { photos.node.version, "Images", {} });
    ASSERT_FALSE(stale.has_value());
    auto const* refused = stale.error().http_error();
    ASSERT_NE(refused, nullptr) << stale.error().to_string();
    EXPECT_EQ(refused->status, 412);
    ASSERT_NE(refused->current, nullptr);
    // With the present copy in the error, a client can settle the conflict without another
    // request.
    EXPECT_EQ(refused->current->node, renamed.node);

    // A name held by another node of the folder: 409 "name_taken" carrying that node.
    auto clash = client.update_node(ns, notes.node.id, ApiUpdateNode { notes.node.version, "Pictures", {} });
    // The version sent for Notes was current, so the name alone is the reason for the refusal.
    ASSERT_FALSE(clash.has_value());
    ASSERT_NE(clash.error().http_error(), nullptr) << clash.error().to_string();
    EXPECT_EQ(clash.error().http_error()->status, 409);
    EXPECT_EQ(clash.error().http_error()->code, "name_taken");
    ASSERT_NE(clash.error().http_error()->current, nullptr);
    EXPECT_EQ(clash.error().http_error()->current->node.id, photos.node.id);
    auto taken = client.create_folder(ns, ApiCreateFolder { new_id(), ns, "Notes" });
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(describe(taken.error()), "Http 409 name_taken");

    // Move Notes into Pictures, keeping its name.
    auto moved = must(client.update_node(ns, notes.node.id, ApiUpdateNode { notes.node.version, {}, renamed.node.id }), "move");
    EXPECT_EQ(moved.node.parent_id, renamed.node.id);
    // The update left the name empty, which means unchanged; the rename above did the same with
    // the parent.
    EXPECT_EQ(moved.node.name, "Notes");
    auto inside = must(client.list_children(ns, renamed.node.id, std::nullopt, 100), "children of Pictures");
    ASSERT_EQ(inside.nodes.size(), 1u);
    EXPECT_EQ(inside.nodes[0].node, moved.node);

    // Trash takes the subtree along; restore brings both back.
    auto old_version = client.trash_node(ns, renamed.node.id, photos.node.version);
    // Trashing checks the version as well, and the one sent dates from before the rename.
    ASSERT_FALSE(old_version.has_value());
    EXPECT_EQ(old_version.error().http_error()->status, 412);
    // The version from the rename is still current here, so moving Notes into the folder did not
    // raise the folder's own version.
    must(client.trash_node(ns, renamed.node.id, renamed.node.version), "trash");
    EXPECT_TRUE(must(client.list_children(ns, ns, std::nullopt, 100), "children").nodes.empty());
    // Trashed nodes vanish from listings but can still be fetched by id, with the flag set.
    EXPECT_TRUE(must(client.get_node(ns, renamed.node.id), "get trashed").trashed);
    EXPECT_TRUE(must(client.get_node(ns, notes.node.id), "get trashed child").trashed);

    // Restoring takes no version, unlike renaming, moving and trashing.
    auto restored = must(client.restore_node(ns, renamed.node.id), "restore");
    EXPECT_FALSE(restored.trashed);
    EXPECT_EQ(restored.node.parent_id, ns);
    EXPECT_EQ(names_of(must(client.list_children(ns, ns, std::nullopt, 100), "children").nodes),
        (std::vector<std::string> { "Pictures" }));
    auto notes_back = must(client.get_node(ns, notes.node.id), "get restored child");
    EXPECT_FALSE(notes_back.trashed);
    EXPECT_EQ(notes_back.node.parent_id, renamed.node.id);

    // Names travel as UTF-8 JSON text and come back byte for byte.
    std::string odd = "R\xC3\xA9sum\xC3\xA9 \"2024\" \\ 100% + tab\t\xE2\x9C\x93";
    // The name mixes multi-byte characters with a quote, a backslash and a tab, which JSON has to
    // escape.
    auto unusual = make_folder(client, ns, ns, odd);
    EXPECT_EQ(unusual.node.name, odd);
    EXPECT_EQ(must(client.get_node(ns, unusual.node.id), "get unusual").node.name, odd);

    auto missing = client.get_node(ns, new_id());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(describe(missing.error()), "Http 404 not_found");
}

TEST_F(TreeIntegration, SnapshotAndChildrenArePagedWithASmallLimit)
{
    auto alice = sign_in("alice");
    auto& client = *alice.client;
    auto ns = alice.personal;
    // The set starts with the root because a snapshot lists it along with the five folders.
    std::set<Uuid> made { ns };
    for (auto name : { "a", "b", "c", "d", "e" })
        made.insert(make_folder(client, ns, ns, name).node.id);
    // Read after the last folder is made. Nothing changes from here on, so each page must report
    // this same cursor.
    auto cursor = head(client, ns);

    std::set<Uuid> seen;
    std::optional<std::string> token;
    int pages = 0;
    do {
        auto page = must(client.list_snapshot(ns, token, 2), "snapshot page");
        EXPECT_LE(page.nodes.size(), 2u);
        EXPECT_EQ(page.cursor, cursor);
        for (auto const& node : page.nodes)
            EXPECT_TRUE(seen.insert(node.node.id).second) << "listed twice: " << node.node.id.to_string();
        token = page.next_page_token;
        // Stops the test if the service keeps handing out tokens, which would otherwise loop
        // forever.
        ASSERT_LT(++pages, 10);
    } while (token);
    EXPECT_EQ(seen, made);
    // Six nodes at two a page fill exactly three pages, so the last full page must come without a
    // token; otherwise a fourth, empty page would be fetched.
    EXPECT_EQ(pages, 3);

    std::vector<RemoteNode> children;
    token.reset();
    pages = 0;
    do {
        auto page = must(client.list_children(ns, ns, token, 3), "children page");
        children.insert(children.end(), page.nodes.begin(), page.nodes.end());
        token = page.next_page_token;
        ASSERT_LT(++pages, 10);
    } while (token);
    EXPECT_EQ(names_of(children), (std::vector<std::string> { "a", "b", "c", "d", "e" }));
    // The root is not its own child, so five nodes at a limit of three come as three and two.
    EXPECT_EQ(pages, 2);
}

}
}
