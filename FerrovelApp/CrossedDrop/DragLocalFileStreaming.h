#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>

#include "FerrovelApp/CrossedDrop/DragDestinationByteReceiving.h"
#include "FerrovelCore/Bytes.h"
#include "platform/Foundation/FileCalls.h"

namespace ferrovel {

// How much of a local file is read and handed on at a time.
inline constexpr size_t dragLocalFileChunkBytes = 1048576;

// Streams a file of this Mac into the receiver: opens it, begins with the size of the opened file,
// hands it on in chunks through a running SHA-256 until a read comes back empty, and finishes with the
// expected digest, or with the computed one when none is expected. Returns the digest finish was given.
// Throws DragAtomicFileWriteError sourceSizeUnavailable when the file is missing or its size cannot be
// read, std::system_error when it cannot be opened or read, and whatever the receiver throws; the
// caller aborts the receiver.
Bytes streamLocalFile(const std::filesystem::path& url, DragDestinationByteReceiving& receiver,
                      const std::optional<Bytes>& expectedDigest, platform::FileCalls& files);

}  // namespace ferrovel
