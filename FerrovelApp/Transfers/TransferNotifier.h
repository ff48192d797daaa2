#pragma once
#include <cstdint>
#include <string>

namespace ferrovel {

// Tells the user about files that arrived from another Mac, or a drop that never did. Each call does
// nothing while notifications are off or not allowed. Main queue only.
class TransferNotifier {
public:
    virtual ~TransferNotifier() = default;
    virtual void notifyReceived(const std::string& name, int64_t fileCount) = 0;
    virtual void notifyDropFailed(const std::string& name, int64_t fileCount) = 0;
};

}  // namespace ferrovel
