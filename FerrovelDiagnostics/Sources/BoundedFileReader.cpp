/*
 * Reads files under a byte limit and turns possibly cut bytes into valid UTF-8. Both reading paths
 * open the file through one descriptor-owning class and ask for one byte more than the limit,
 * which shows whether the file is longer without reading the rest. They differ in what follows:
 * one rejects a longer file, the other keeps its start and appends a marker. The free functions at
 * the end repair a cut that fell inside a character.
 */
#include "FerrovelDiagnostics/Sources/BoundedFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

// Owns one descriptor and closes it on every way out, also when a check after opening fails.
// Copying is barred because two owners would close the same descriptor. The size and the reads
// mean something only after open has returned true.
class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    // Opens without blocking on a pipe or device and without following a final link, then checks
    // that it is a regular file and makes the reads below block normally.
    bool open(const std::filesystem::path& path, BoundedFileReader::Failure& failure) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            // ELOOP is how O_NOFOLLOW reports a final symbolic link, hence refused rather than a
            // plain failure.
            failure = errno == ENOENT || errno == ENOTDIR ? BoundedFileReader::Failure::missing
                      : errno == EACCES || errno == EPERM ? BoundedFileReader::Failure::denied
                      : errno == ELOOP                    ? BoundedFileReader::Failure::refused
                                                          : BoundedFileReader::Failure::readFailed;
            return false;
        }
        // The checks use the open descriptor, not the path, so they hold for the file that is read
        // even if the path is replaced meanwhile.
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            failure = BoundedFileReader::Failure::readFailed;
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            failure = BoundedFileReader::Failure::refused;
            return false;
        }
        size_ = st.st_size;
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags >= 0)
            ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
        return true;
    }

    // The size when the file was opened; the file may have grown or shrunk since.
    int64_t size() const { return size_; }

    // At most limit bytes; none when a read fails.
    std::optional<std::string> readAtMost(int64_t limit) const {
        // The full limit is allocated up front, whatever the file's size. The limit must not be
        // negative; the callers check that.
        std::string bytes(static_cast<size_t>(limit), '\0');
        size_t filled = 0;
        // One read may return fewer bytes than asked for, so it repeats until the buffer is full
        // or the file ends.
        while (filled < bytes.size()) {
            const ssize_t got = ::read(fd_, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::nullopt;
            if (got == 0)
                break;
            filled += static_cast<size_t>(got);
        }
        bytes.resize(filled);
        return bytes;
    }

private:
    int fd_ = -1;
    int64_t size_ = 0;
};

}  // namespace

BoundedFileReader::Outcome BoundedFileReader::read(const std::filesystem::path& path, int64_t maxBytes) {
    // The largest value is refused too, because maxBytes + 1 below would overflow.
    if (maxBytes < 0 || maxBytes == std::numeric_limits<int64_t>::max())
        return {std::nullopt, Failure::refused};
    OpenFile file;
    Failure failure = Failure::readFailed;
    if (!file.open(path, failure))
        return {std::nullopt, failure};
    if (file.size() > maxBytes)
        return {std::nullopt, Failure::tooLarge};
    // The extra byte reveals growth after the size check: with a limit of 10, getting 11 bytes
    // means too large, while 10 or fewer are the whole file.
    auto bytes = file.readAtMost(maxBytes + 1);
    if (!bytes)
        return {std::nullopt, Failure::readFailed};
    if (static_cast<int64_t>(bytes->size()) > maxBytes)
        return {std::nullopt, Failure::tooLarge};
    return {std::move(bytes), Failure::readFailed};
}

std::optional<std::string> BoundedFileReader::data(const std::filesystem::path& path, int64_t maxBytes) {
    return read(path, maxBytes).bytes;
}

std::optional<std::string> BoundedFileReader::utf8Prefix(const std::filesystem::path& path, int64_t maxBytes,
                                                         std::string_view truncationMarker) {
    if (maxBytes < 0 || maxBytes == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    OpenFile file;
    Failure failure = Failure::readFailed;
    if (!file.open(path, failure))
        return std::nullopt;
    auto bytes = file.readAtMost(maxBytes + 1);
    if (!bytes)
        return std::nullopt;
    // Either sign is enough: a file that was too long when opened counts as cut even if it shrank
    // before the read.
    const bool cut = file.size() > maxBytes || static_cast<int64_t>(bytes->size()) > maxBytes;
    if (static_cast<int64_t>(bytes->size()) > maxBytes)
        bytes->resize(static_cast<size_t>(maxBytes));
    if (!cut) {
        // Nothing is trimmed from a whole file, since an incomplete last character there was not
        // caused by the limit.
        if (!isValidUTF8(*bytes))
            return std::nullopt;
        return bytes;
    }
    // The marker and its line feeds come on top of the limit, so the result can exceed maxBytes.
    auto text = strictUTF8DroppingSplitCharacter(*bytes);
    if (!text)
        return std::nullopt;
    *text += '\n';
    *text += truncationMarker;
    *text += '\n';
    return text;
}

std::optional<std::string> strictUTF8DroppingSplitCharacter(std::string_view bytes) {
    // A UTF-8 character has at most four bytes, so a split leaves at most three. For "a" followed
    // by E2 82, dropping none or one fails and dropping two gives "a". The smallest drop is tried
    // first, to lose as little as possible.
    for (size_t drop = 0; drop <= std::min<size_t>(3, bytes.size()); ++drop) {
        const auto kept = bytes.substr(0, bytes.size() - drop);
        if (isValidUTF8(kept))
            return std::string(kept);
    }
    return std::nullopt;
}

std::string lenientUTF8WithinLimit(std::string_view bytes, size_t maxBytes) {
    if (auto strict = strictUTF8DroppingSplitCharacter(bytes))
        return std::move(*strict);
    std::string text = UnicodeText::repairingUTF8(bytes);
    // Repair can lengthen the text, as U+FFFD takes three bytes, so the limit is applied
    // afterwards.
    if (text.size() > maxBytes) {
        size_t end = maxBytes;
        // Steps back while the first byte to be cut off is a continuation byte. For "aé" with a
        // limit of 2, end moves from 2 to 1 and "a" remains.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        text.resize(end);
    }
    return text;
}

}  // namespace ferrovel
