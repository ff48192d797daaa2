/*
 * Gives drive store tests a check that a statement throws one exact error kind, and helpers that
 * turn strings into bytes and fill or read back a file through a handle they close themselves.
 */
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "FerrovelDriveMountKit/Store/DriveStore.h"

// Expects the statement to throw DriveStoreError of the given case.
#define EXPECT_DRIVE_ERROR(statement, expectedKind)                                                    \
    do {                                                                                               \
        try {                                                                                          \
            statement;                                                                                 \
            ADD_FAILURE() << "no error from " #statement;                                              \
        } catch (const ::ferrovel::DriveStoreError& e) {                                               \
            EXPECT_EQ(e, ::ferrovel::DriveStoreError(::ferrovel::DriveStoreError::Kind::expectedKind)) \
                << "got " << e.what();                                                                 \
        }                                                                                              \
    } while (0)

namespace ferrovel::testing {

// Built from the string's own pointer and length, so a view of a literal is good only within the
// full expression that makes it, as in a direct argument to write.
inline ByteView view(const std::string& s) {
    return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Creates a file holding `content` and returns its entry.
inline DriveDirectoryEntry makeFile(DriveStore& store, DriveNodeID directory, const std::string& name,
                                    const std::string& content = "") {
    DriveDirectoryEntry entry = store.createFile(name, directory);
    // Empty content needs no handle, so the file stays as createFile left it.
    if (!content.empty()) {
        const DriveHandleID h = store.open(entry.id, DriveOpenMode::readWrite());
        store.write(h, 0, view(content));
        store.close(h);
    }
    // This entry was taken before the write, so ask the store again for anything the content
    // changes.
    return entry;
}

inline Bytes readAll(DriveStore& store, DriveNodeID node) {
    const DriveHandleID h = store.open(node, DriveOpenMode::read());
    // One read of at most 1,048,576 bytes; a longer file would come back cut short.
    Bytes out = store.read(h, 0, 1 << 20);
    store.close(h);
    return out;
}

}  // namespace ferrovel::testing
