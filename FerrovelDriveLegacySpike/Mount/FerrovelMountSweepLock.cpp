/*
 * Takes a non-blocking flock on one file and turns the outcome into a yes or no. The call that
 * gets the lock keeps its descriptor open, and later calls answer yes from that state alone; a
 * refusal is not remembered, so the next call tries again. The mutex guards the descriptor and the
 * unusable flag.
 */
#include "FerrovelDriveLegacySpike/Mount/FerrovelMountSweepLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/Foundation/PrivateFolder.h"

namespace ferrovel {

FerrovelMountSweepLock::FerrovelMountSweepLock(std::optional<std::filesystem::path> path, Log log)
    : path_(std::move(path)), log_(std::move(log)) {}

FerrovelMountSweepLock::~FerrovelMountSweepLock() {
    releaseForTesting();
}

bool FerrovelMountSweepLock::mayUnmountForeignExports() {
    std::string message;
    {
        std::lock_guard guard(lock_);
        if (descriptor_ || unusable_)
            return true;
        std::optional<std::filesystem::path> file = path_;
        if (!file) {
            try {
                file = platform::PrivateFolder::applicationSupportFolder().path() / fileName;
            } catch (const platform::PrivateFolderError&) {
                file.reset();
            }
        }
        if (!file) {
            unusable_ = true;
            message = "no place to keep the mount sweep lock; sweeping as if alone";
        } else {
            // The flock lasts as long as the open file does, so the descriptor is kept, not closed
            // after the test. O_CLOEXEC stops programs started by this process from inheriting it
            // and holding the lock on after this process ends.
            const int fd = ::open(file->c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
            if (fd < 0) {
                unusable_ = true;
                message = "mount sweep lock at " + file->string() + " could not be opened (errno " +
                          std::to_string(errno) + "); sweeping as if alone";
            } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                return false;
            } else {
                descriptor_ = fd;
                return true;
            }
        }
    }
    // Logged after the lock is released; only the call that found the lock unusable gets here.
    if (log_)
        log_(message);
    return true;
}

void FerrovelMountSweepLock::releaseForTesting() {
    std::lock_guard guard(lock_);
    if (descriptor_)
        ::close(*descriptor_);
    descriptor_.reset();
}

}  // namespace ferrovel
