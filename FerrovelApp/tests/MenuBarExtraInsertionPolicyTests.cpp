/*
 * Checks on an in-memory store which saved status item keys each of the two clearing calls removes
 * and which it leaves.
 */
#include <gtest/gtest.h>

#include "FerrovelApp/Shell/MenuBarExtraInsertionPolicy.h"

using namespace ferrovel;

TEST(MenuBarExtraInsertionPolicy, StartForgetsTheVisibilityAndAResetForgetsThePositionToo) {
    namespace policy = MenuBarExtraInsertionPolicy;
    platform::InMemoryDefaultsStore defaults;
    // Item-1 is a bystander: a removal that matched on the start of the key would take it too.
    const auto fill = [&] {
        defaults.set("NSStatusItem VisibleCC Item-0", platform::DefaultsValue(false));
        defaults.set("NSStatusItem Preferred Position Item-0", platform::DefaultsValue(int64_t{412}));
        defaults.set("NSStatusItem VisibleCC Item-1", platform::DefaultsValue(false));
    };
    fill();
    policy::clearLegacyMenuBarExtraVisibility(defaults);
    EXPECT_FALSE(defaults.object(policy::statusItemVisibilityDefaultsKey));
    EXPECT_TRUE(defaults.object(policy::statusItemPreferredPositionDefaultsKey));

    // Filled again because the first call removed the visibility key, and finding it gone after
    // the second would otherwise prove nothing.
    fill();
    policy::clearStrandedStatusItemDefaults(defaults);
    EXPECT_FALSE(defaults.object(policy::statusItemVisibilityDefaultsKey));
    EXPECT_FALSE(defaults.object(policy::statusItemPreferredPositionDefaultsKey));
    EXPECT_TRUE(defaults.object("NSStatusItem VisibleCC Item-1")) << "only the first item's keys";
    policy::clearStrandedStatusItemDefaults(defaults);  // absent keys are no error
}
