/*
 * Appends each requested list, even an empty one, and returns a copy of them all, under one mutex.
 */
#include "platform/Foundation/FileViewer.h"

namespace ferrovel::platform {

void InMemoryFileViewer::reveal(const std::vector<std::filesystem::path>& files) {
    std::lock_guard lock(mutex_);
    requests_.push_back(files);
}

std::vector<std::vector<std::filesystem::path>> InMemoryFileViewer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace ferrovel::platform
