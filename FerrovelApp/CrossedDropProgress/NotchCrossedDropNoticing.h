#pragma once
#include <string>

#include "FerrovelApp/CrossedDropProgress/CrossedDropEnd.h"
#include "FerrovelCore/Drag/DragSessionID.h"

namespace ferrovel {

// The notch drop panel as the drag feedback sees it. Main queue only.
class NotchCrossedDropNoticing {
public:
    virtual ~NotchCrossedDropNoticing() = default;
    // Whether the notch drop panel is on.
    virtual bool enabled() const = 0;
    // Shows how a crossed drop ended, or a short notice.
    virtual void showCrossedDropEnd(const CrossedDropEnd& end) = 0;
    // A crossed drop arrived from the named Mac for the gesture (ignored while not enabled).
    virtual void noteCrossedDropArrived(const std::string& fromName, const DragSessionID& gestureID) = 0;
    // Clears the crossed-drop notice shown.
    virtual void clearCrossedDropNotice() = 0;
};

}  // namespace ferrovel
