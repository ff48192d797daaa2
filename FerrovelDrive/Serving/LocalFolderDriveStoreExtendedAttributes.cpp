// Extended attributes of items of the shared folder, in the user namespace, on a descriptor of the
// item itself so that no path can be redirected between finding the item and acting on it.
#include <fcntl.h>

#include <cerrno>
#include <string_view>

#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelDrive/Serving/HostErrno.h"
#include "FerrovelDrive/Serving/LocalFolderDriveStore.h"

namespace ferrovel {
namespace {

using AttributeKind = DriveStoreError::Kind;

// Names travel without the namespace that this system requires of unprivileged attributes.
constexpr std::string_view userNamespace = "user.";
constexpr ssize_t maxListBytes = 65'536;

std::string hostName(std::string_view name) {
    return std::string(userNamespace) + std::string(name);
}

// ENODATA is this system's "no such attribute".
DriveStoreError attributeError(int error) {
    if (error == ENODATA)
        return DriveStoreError(AttributeKind::notFound);
    return tracedStoreError(error);
}

}  // namespace

ScopedDescriptor LocalFolderDriveStore::openForAttributes(DriveNodeID id) const {
    const std::vector<std::string> path = components(id);
    if (path.empty())
        return openDirectory({});
    std::string leaf;
    ScopedDescriptor parent = openParent(path, leaf);
    // A symbolic link fails here (ELOOP: notFound); a pipe opens at once without a writer.
    const int fd =
        files_->openAt(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0)
        throw tracedStoreError(errno);
    return ScopedDescriptor(*files_, fd);
}

std::vector<std::string> LocalFolderDriveStore::listExtendedAttributes(DriveNodeID node) {
    ScopedDescriptor fd = openForAttributes(node);
    // A failure to list is an empty list, neither thrown nor traced.
    const ssize_t size = files_->flistxattr(fd.get(), nullptr, 0);
    if (size < 1 || size > maxListBytes)
        return {};
    std::string buffer(static_cast<size_t>(size), '\0');
    const ssize_t listed = files_->flistxattr(fd.get(), buffer.data(), buffer.size());
    if (listed < 1)
        return {};
    buffer.resize(static_cast<size_t>(listed));
    std::vector<std::string> names;
    size_t start = 0;
    while (start < buffer.size() && names.size() < maxListedExtendedAttributes) {
        size_t end = buffer.find('\0', start);
        if (end == std::string::npos)
            end = buffer.size();
        const std::string_view piece(buffer.data() + start, end - start);
        start = end + 1;
        if (!piece.starts_with(userNamespace))
            continue;
        const std::string_view name = piece.substr(userNamespace.size());
        if (name.empty() || name.size() > maxExtendedAttributeNameBytes || !isValidUTF8(name) ||
            name == hiddenExtendedAttributeName)
            continue;
        names.emplace_back(name);
    }
    return names;
}

Bytes LocalFolderDriveStore::extendedAttribute(std::string_view name, DriveNodeID node) {
    ScopedDescriptor fd = openForAttributes(node);
    // A name holding a zero byte would be cut short by the system call: no such attribute exists.
    if (name.find('\0') != std::string_view::npos)
        throw DriveStoreError(AttributeKind::notFound);
    const std::string host = hostName(name);
    const ssize_t size = files_->fgetxattr(fd.get(), host.c_str(), nullptr, 0);
    if (size < 0)
        throw attributeError(errno);
    if (static_cast<size_t>(size) > maxExtendedAttributeValueBytes)
        throw DriveStoreError(AttributeKind::unsupported);
    if (size == 0)
        return {};
    Bytes value(static_cast<size_t>(size), 0);
    const ssize_t read = files_->fgetxattr(fd.get(), host.c_str(), value.data(), value.size());
    if (read < 0)
        throw attributeError(errno);
    value.resize(static_cast<size_t>(read));
    return value;
}

void LocalFolderDriveStore::setExtendedAttribute(std::string_view name, ByteView data, DriveNodeID node) {
    guardMutation();
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        name.size() > maxExtendedAttributeNameBytes)
        throw DriveStoreError(AttributeKind::invalidName);
    if (data.size() > maxExtendedAttributeValueBytes)
        throw DriveStoreError(AttributeKind::unsupported);
    ScopedDescriptor fd = openForAttributes(node);
    const std::string host = hostName(name);
    if (files_->fsetxattr(fd.get(), host.c_str(), data.data(), data.size(), 0) != 0)
        throw attributeError(errno);
}

void LocalFolderDriveStore::removeExtendedAttribute(std::string_view name, DriveNodeID node) {
    guardMutation();
    ScopedDescriptor fd = openForAttributes(node);
    if (name.find('\0') != std::string_view::npos)
        throw DriveStoreError(AttributeKind::notFound);
    const std::string host = hostName(name);
    if (files_->fremovexattr(fd.get(), host.c_str()) != 0)
        throw attributeError(errno);
}

}  // namespace ferrovel
