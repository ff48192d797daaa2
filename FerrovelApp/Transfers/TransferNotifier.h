#pragma once
#include <cstdint>
#include <string>

namespace ferrovel {

// Tells the user about files that arrived from another Mac, a drop that never did, and drags that
// travel between Macs. Each call does nothing while notifications are off or not allowed. Main queue
// only.
class TransferNotifier {
public:
    virtual ~TransferNotifier() = default;
    virtual void notifyReceived(const std::string& name, int64_t fileCount) = 0;
    virtual void notifyDropFailed(const std::string& name, int64_t fileCount) = 0;
    // A paste came before that file arrived from the other Mac: it is on its way; paste again.
    virtual void notifyStillArriving(const std::string& name) = 0;
    // A whole sentence from the drag owner; `key` groups the notices of one drag ("drag" for none).
    virtual void notifyDragNotice(const std::string& sentence, const std::string& key) = 0;
    // Asks the user's notification centre for permission, while the notify switch is on.
    virtual void requestAuthorizationIfEnabled() = 0;
};

}  // namespace ferrovel
