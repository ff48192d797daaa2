/*
 * Checks the translation between the store's own types and their wire forms, for error codes, node
 * attributes, capacity and directory entries. The error test walks one table through storeError,
 * rpcErrorCode and posixCode, so that the way out and the way back are held to the same row. The
 * attribute test sends values to the wire and back, then compares the dates as raw bytes, while
 * the last test goes from store to wire alone.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "FerrovelDrive/Wire/DriveStoreWireMapping.h"
#include "FerrovelDriveMountKit/tests/DriveStoreTestSupport.h"

namespace ferrovel {
namespace {

using Code = DriveRPCErrorCode;
using Kind = DriveStoreError::Kind;

TEST(DriveStoreWireMapping, MapsEveryCodeByCaseBothWays) {
    struct Row {
        Code code;
        // Empty for a code without a store error: storeError must then return nothing, and the way
        // back is not tried for that row.
        std::optional<Kind> store;
        int posix;
    };
    // In wire order, with the errno constants of this system.
    const Row rows[] = {
        {Code::notFound, Kind::notFound, ENOENT},
        {Code::alreadyExists, Kind::alreadyExists, EEXIST},
        {Code::notDirectory, Kind::notDirectory, ENOTDIR},
        {Code::isDirectory, Kind::isDirectory, EISDIR},
        {Code::directoryNotEmpty, Kind::directoryNotEmpty, ENOTEMPTY},
        {Code::readOnly, Kind::readOnly, EROFS},
        {Code::invalidName, Kind::invalidName, EINVAL},
        {Code::unsupported, Kind::unsupported, ENOTSUP},
        {Code::crossDevice, Kind::crossDevice, EXDEV},
        {Code::lockConflict, Kind::lockConflict, EAGAIN},
        {Code::offline, Kind::offline, ENETDOWN},
        {Code::staleHandle, Kind::staleHandle, ESTALE},
        {Code::staleCursor, Kind::staleCursor, EINVAL},
        {Code::tooManyHandles, Kind::tooManyHandles, EMFILE},
        {Code::hostBusy, Kind::hostBusy, EAGAIN},
        {Code::staleOperation, std::nullopt, EIO},
        {Code::permissionDenied, Kind::permissionDenied, EACCES},
        {Code::internalError, std::nullopt, EIO},
        {Code::shareNotFound, std::nullopt, EIO},
        {Code::noSpace, Kind::noSpace, ENOSPC},
    };
    // Stops the test when a code lacks a row here, before the loop can index past the end of the
    // shorter list.
    ASSERT_EQ(std::size(rows), DriveRPCErrorCodeAllCases.size());
    std::set<Kind> mapped;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(static_cast<int>(row.code));
        EXPECT_EQ(DriveRPCErrorCodeAllCases[i], row.code);
        // Wire values start at 1 and have no gaps: notFound, at index 0, is 1 and noSpace, at
        // index 19, is 20.
        EXPECT_EQ(static_cast<size_t>(row.code), i + 1);
        const auto store = DriveStoreWireMapping::storeError(row.code);
        EXPECT_EQ(store.has_value(), row.store.has_value());
        // Tests both sides, so a mismatch already reported above does not go on to dereference an
        // empty optional.
        if (store && row.store) {
            EXPECT_EQ(store->kind(), *row.store);
            EXPECT_EQ(DriveStoreWireMapping::rpcErrorCode(*store), row.code);
            mapped.insert(*row.store);
        }
        // errno cannot be turned back into a code: lockConflict and hostBusy share EAGAIN,
        // invalidName and staleCursor share EINVAL.
        EXPECT_EQ(DriveStoreWireMapping::posixCode(row.code), row.posix);
    }
    // Twenty codes less the three without a store error leave 17 kinds. The set drops duplicates,
    // so a store kind that no row reaches makes the counts differ.
    EXPECT_EQ(mapped.size(), DriveStoreError::caseCount);
    // The last three store cases sit elsewhere on the wire than at their own positions.
    EXPECT_EQ(static_cast<int>(DriveStoreWireMapping::rpcErrorCode(DriveStoreError(Kind::noSpace))), 20);
    EXPECT_EQ(static_cast<int>(DriveStoreWireMapping::rpcErrorCode(DriveStoreError(Kind::permissionDenied))),
              17);
    EXPECT_EQ(static_cast<int>(DriveStoreWireMapping::rpcErrorCode(DriveStoreError(Kind::hostBusy))), 15);
}

TEST(DriveStoreWireMapping, CarriesAttributesToTheLastBitAndRefusesUnknownKinds) {
    const DriveNodeAttributes file{DriveNodeKind::file, 0xFFFF'FFFF'FFFF'FFFF, 0.0, -1.0, 0x8000, 7};
    // nextafter yields the double just above 1e9, a value that rounding to a narrower type would
    // lose.
    const DriveNodeAttributes directory{DriveNodeKind::directory, 0, std::nextafter(1e9, 2e9), -0.1, 0, 1};
    for (const auto& a : {file, directory}) {
        const DriveNodeAttributesWire wire = DriveStoreWireMapping::wireAttributes(a);
        EXPECT_EQ(wire.kind, a.kind == DriveNodeKind::file ? 1 : 2);
        const DriveNodeAttributes back = DriveStoreWireMapping::nodeAttributes(wire);
        EXPECT_EQ(back, a);
        // Equality on doubles takes 0.0 and -0.0 for the same value; comparing the bytes tells
        // them apart.
        EXPECT_EQ(std::memcmp(&back.creationDate, &a.creationDate, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&back.modificationDate, &a.modificationDate, sizeof(double)), 0);
    }
    // The reference instant travels as 0.0, one second before it as -1.0.
    const DriveNodeAttributesWire wire = DriveStoreWireMapping::wireAttributes(file);
    EXPECT_EQ(wire.creationDate, 0.0);
    EXPECT_FALSE(std::signbit(wire.creationDate));
    EXPECT_EQ(wire.modificationDate, -1.0);
    EXPECT_EQ(wire.size, file.size);
    EXPECT_EQ(wire.flags, 0x8000u);
    EXPECT_EQ(wire.linkCount, 7u);
    // 1 and 2 are the kinds in use, so this takes the neighbour on either side and the largest
    // value a byte can hold.
    for (uint8_t kind : {0, 3, 255}) {
        SCOPED_TRACE(static_cast<int>(kind));
        DriveNodeAttributesWire bad = wire;
        bad.kind = kind;
        EXPECT_DRIVE_ERROR(DriveStoreWireMapping::nodeAttributes(bad), unsupported);
    }
}

TEST(DriveStoreWireMapping, CopiesCapacityAndEntriesFieldByField) {
    const DriveCapacity capacity{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(DriveStoreWireMapping::wireCapacity(capacity), (DriveCapacityWire{1, 2, 3, 4, 5, 6}));
    // The node number has a high bit and the lowest bit set: cut to 32 bits it would arrive as 1.
    // The name holds a two-byte UTF-8 character, which must pass through unchanged.
    const DriveDirectoryEntry entry{
        DriveNodeID{0x4000'0000'0000'0001}, "caf\xC3\xA9", {DriveNodeKind::directory, 0, 1.5, 2.5, 0, 1}};
    const DriveDirectoryEntryWire wire = DriveStoreWireMapping::directoryEntryWire(entry);
    EXPECT_EQ(wire.nodeID, 0x4000'0000'0000'0001u);
    EXPECT_EQ(wire.name, "caf\xC3\xA9");
    EXPECT_EQ(wire.attributes, (DriveNodeAttributesWire{2, 0, 1.5, 2.5, 0, 1}));
}

}  // namespace
}  // namespace ferrovel
