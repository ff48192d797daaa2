#pragma once
#include "platform/Foundation/Defaults.h"

namespace ferrovel {

// Keeps the menu-bar presence from being stranded: the system remembers the first status item's
// visibility and position under these keys, and a stale value can keep the item hidden or misplaced.
// The application never writes them; it only removes them.
namespace MenuBarExtraInsertionPolicy {

inline constexpr const char* statusItemVisibilityDefaultsKey = "NSStatusItem VisibleCC Item-0";
inline constexpr const char* statusItemPreferredPositionDefaultsKey =
    "NSStatusItem Preferred Position Item-0";

// The menu-bar presence is a status item the status item controller owns; no declarative
// menu-bar scene is drawn, and the launch turns automatic termination off.
inline constexpr bool shouldDisableAutomaticTermination = true;
inline constexpr bool shouldUseAppKitStatusItem = true;
inline constexpr bool shouldRenderMenuBarExtraScene = false;

// At start: forgets the remembered visibility (the position stays).
void clearLegacyMenuBarExtraVisibility(platform::DefaultsStore& defaults);
// When the placement is reset: forgets the visibility, then the position.
void clearStrandedStatusItemDefaults(platform::DefaultsStore& defaults);

}  // namespace MenuBarExtraInsertionPolicy

}  // namespace ferrovel
