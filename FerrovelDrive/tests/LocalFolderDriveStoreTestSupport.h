/*
 * Lays out a share, a trash and an outside folder side by side in one temporary directory, and
 * makes stores over the share whose removals and flushes can be observed. The closures given to a
 * store hold a pointer to the ServedFolder, which must therefore outlive it. Stores made from the
 * same ServedFolder share its list of trashed items, its flush counter and its file calls.
 */
#pragma once
// A shared folder in a temporary folder, served by a LocalFolderDriveStore whose trash moves removed
// items into a folder beside the share and whose sync counts its calls.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"
#include "platform/Foundation/FileCalls.h"
#include "testsupport/TemporaryFolder.h"

namespace ferrovel::testing {

struct ServedFolder {
    // Declared first because the paths below are built from it, and members are initialized in
    // declaration order.
    testsupport::TemporaryFolder folder{"ferrovel-share"};
    std::filesystem::path share = folder.path() / "share";
    std::filesystem::path trashFolder = folder.path() / "trash";
    std::filesystem::path outside = folder.path() / "outside";
    std::shared_ptr<platform::FaultyFileCalls> files = std::make_shared<platform::FaultyFileCalls>();

    std::mutex mutex;
    std::vector<std::filesystem::path> trashed;
    // Runs in place of moving the item, when set: may throw.
    std::function<void(const std::filesystem::path&)> trashInstead;
    std::atomic<int> syncs{0};

    ServedFolder() {
        std::filesystem::create_directories(share);
        std::filesystem::create_directories(trashFolder);
        std::filesystem::create_directories(outside);
    }

    std::shared_ptr<LocalFolderDriveStore> makeStore(bool readOnly = false) {
        auto trash = [this](const std::filesystem::path& item) {
            std::function<void(const std::filesystem::path&)> instead;
            size_t n = 0;
            {
                // The hook and the number are copied under the lock and used after it is released,
                // so a hook may call trashedItems() without deadlocking.
                std::lock_guard lock(mutex);
                trashed.push_back(item);
                instead = trashInstead;
                n = trashed.size();
            }
            if (instead)
                return instead(item);
            // The running count is the new name, so two removed items of the same name do not
            // collide: the first becomes trash/1. Items a hook took instead are counted too.
            std::filesystem::rename(item, trashFolder / std::to_string(n));
        };
        auto sync = [this](int fd) {
            // Counted before the call, so a flush that fails still shows in the counter.
            ++syncs;
            return files->fsync(fd);
        };
        return LocalFolderDriveStore::make(share, readOnly, trash, sync, files);
    }

    std::vector<std::filesystem::path> trashedItems() {
        std::lock_guard lock(mutex);
        return trashed;
    }

    void writeFile(const std::filesystem::path& relative, const std::string& content) {
        std::filesystem::create_directories((share / relative).parent_path());
        std::ofstream(share / relative, std::ios::binary) << content;
    }
};

}  // namespace ferrovel::testing
