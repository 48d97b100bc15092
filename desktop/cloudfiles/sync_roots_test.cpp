/*
 * Checks that the unavailable implementation refuses attachment and still knows no root under the
 * key just tried; a null store will do, because the refusal reads none of its arguments.
 */
#include "desktop/cloudfiles/sync_roots.h"

#include <gtest/gtest.h>

namespace drive {
namespace {

TEST(UnavailableSyncRoots, RefusesEverythingAndConnectsNothing)
{
    auto roots = unavailable_sync_roots();
    EXPECT_FALSE(roots->is_available());
    EXPECT_FALSE(roots->attach_sync_root("key", "Acme", nullptr, "/tmp/x", "/tmp/t").has_value());
    EXPECT_TRUE(roots->connected_roots().empty());
    auto folder = roots->root_folder("key");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "unknown_domain");
    EXPECT_FALSE(roots->unregister_sync_root("key", "/tmp/x").has_value());
}

}
}
