#pragma once
#include <string>
#include <vector>

#include "FerrovelApp/Design/BrandPalette.h"

namespace ferrovel {

// One short notice at the top of the screen: a symbol, tinted, beside a line of text, held for `hold`
// seconds before it hides. The symbol is an identifier the HUD maps to its own artwork.
struct NotchHUDContent {
    std::string symbol;
    BrandEntry tint = BrandEntry::systemOrange;
    std::string text;             // plain text, never markup: it can hold a name a peer chose
    bool prefersCapsule = false;  // the capsule form even on a screen with a notch
    double hold = 0;
    bool operator==(const NotchHUDContent&) const = default;

    // A selection was copied to the clipboard.
    static NotchHUDContent copied();
    // The pointer became locked to this Mac's screens / was released.
    static NotchHUDContent pointerLocked();
    // Control of this Mac's pointer came from the Mac of that name (a peer's own name: plain text).
    static NotchHUDContent arrival(const std::string& macName);
    static NotchHUDContent pointerUnlocked();
};

// Shows notices at the notch; each owner has its own, so its notices replace only its own.
class NotchHUDPresenting {
public:
    virtual ~NotchHUDPresenting() = default;
    virtual void show(const NotchHUDContent& content) = 0;
    // Confirms a copy.
    void flashCopied() { show(NotchHUDContent::copied()); }
};

// Records what it was asked to show, in order, and shows nothing.
class FakeNotchHUD final : public NotchHUDPresenting {
public:
    void show(const NotchHUDContent& content) override {
        ++flashCount;
        contents.push_back(content);
    }
    int flashCount = 0;
    std::vector<NotchHUDContent> contents;
};

}  // namespace ferrovel
