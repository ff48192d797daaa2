/*
 * Flips an expanded flag through read and write callbacks, with a QML form that returns the new
 * value.
 */
#include "FerrovelApp/Panel/DisclosureToggle.h"

namespace ferrovel {

void DisclosureToggle::toggle(const Read& read, const Write& write, const std::function<void()>& preExpand,
                              bool animates) {
    const bool expanded = read();
    // The flag was read beforehand, so a change this action makes to it is overwritten by the
    // write below.
    if (!expanded && preExpand)
        preExpand();
    write(!expanded, animates);
}

bool Disclosure::toggled(bool expanded, const QJSValue& preExpand) const {
    bool result = expanded;
    std::function<void()> action;
    if (preExpand.isCallable())
        action = [preExpand]() mutable { preExpand.call(); };
    DisclosureToggle::toggle([expanded] { return expanded; }, [&result](bool value, bool) { result = value; },
                             action, false);
    return result;
}

}  // namespace ferrovel
