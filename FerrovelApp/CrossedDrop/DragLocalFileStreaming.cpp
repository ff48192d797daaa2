/*
 * Pushes one regular file through a receiver on the calling thread: begin once, receive per chunk,
 * then finish. An exception can leave the receiver part-way, and abort is not called here.
 */
#include "FerrovelApp/CrossedDrop/DragLocalFileStreaming.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "FerrovelApp/CrossedDrop/DragAtomicFileWriteError.h"
#include "platform/CryptoKit/Crypto.h"

namespace ferrovel {

namespace {

// Closes the descriptor when the stream ends, however it ends.
struct OpenFile {
    platform::FileCalls& files;
    int fd;
    ~OpenFile() { files.close(fd); }
};

}  // namespace

Bytes streamLocalFile(const std::filesystem::path& url, DragDestinationByteReceiving& receiver,
                      const std::optional<Bytes>& expectedDigest, platform::FileCalls& files) {
    // O_CLOEXEC keeps the descriptor out of programs this process starts meanwhile.
    const int fd = files.openAt(AT_FDCWD, url.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        // Saved at once, because building the message below may overwrite errno.
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::sourceSizeUnavailable);
        throw std::system_error(error, std::generic_category(), "open " + url.filename().string());
    }
    const OpenFile open{files, fd};
    // The size of the file that was opened, so a file put in its place meanwhile changes nothing.
    struct stat info {};
    // A folder can be opened read-only too, so the type is checked here; the sign is checked
    // before the size is cast to unsigned.
    if (files.fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
        throw DragAtomicFileWriteError(DragAtomicFileWriteError::Kind::sourceSizeUnavailable);

    receiver.begin(static_cast<uint64_t>(info.st_size));
    platform::SHA256 digest;
    std::vector<uint8_t> buffer(dragLocalFileChunkBytes);
    // The end is an empty read, not the announced size: 2,500,000 bytes arrive as 1,048,576,
    // 1,048,576 and 402,848, and then a read of 0 ends the loop.
    for (;;) {
        const ssize_t count = files.read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            // A signal interrupted the read before any byte came, so repeating it loses nothing.
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "read " + url.filename().string());
        }
        if (count == 0)
            break;
        const ByteView chunk(buffer.data(), static_cast<size_t>(count));
        digest.update(chunk);
        receiver.receive(chunk);
    }
    Bytes finishing;
    if (expectedDigest) {
        finishing = *expectedDigest;
    } else {
        const auto computed = digest.finalize();
        finishing.assign(computed.begin(), computed.end());
    }
    receiver.finish(finishing);
    return finishing;
}

}  // namespace ferrovel
