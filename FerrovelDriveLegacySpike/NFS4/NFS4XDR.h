#pragma once
// The NFSv4 readers and writers over the XDR codec, the status translation and the time conversions.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"
#include "FerrovelDriveLegacySpike/NFS4/NFS4Protocol.h"
#include "FerrovelDriveLegacySpike/XDR/XDRDecoder.h"
#include "FerrovelDriveLegacySpike/XDR/XDREncoder.h"
#include "FerrovelDriveMountKit/Store/DriveStoreError.h"
#include "FerrovelDriveMountKit/Store/DriveStoreTypes.h"

namespace ferrovel {

// A drive-store error as the NFSv4 status the client sees.
NFS4Status nfs4Status(const DriveStoreError& error);
// Any thrown error as a status: NFS4Error its own, DriveStoreError by the table, anything else serverfault.
NFS4Status nfs4StatusForThrown(const std::exception_ptr& error);

// Seconds between 1970-01-01 and 2001-01-01, the epoch of the drive store's dates.
inline constexpr int64_t driveEpochSince1970Seconds = driveReferenceDateUnixSeconds;

// An nfstime4: whole seconds since 1970 and the nanoseconds of the remainder.
struct NFS4Time {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
    bool operator==(const NFS4Time&) const = default;
};
// A point in time given as seconds since 1970, floored to whole seconds and nanoseconds; zeros when it
// is not finite or out of range.
NFS4Time nfs4Time(double secondsSince1970);
// The same for a drive store date (seconds since 2001), without losing its sub-second part to the shift.
NFS4Time nfs4TimeOfDriveDate(double secondsSince2001);
// An nfstime4 as a drive store date (seconds since 2001); throws NFS4Error(inval) beyond 10,000 years of
// 1970 either way or for nanoseconds above 999,999,999.
double nfs4Date(int64_t seconds, uint32_t nanoseconds);

// Writers.
void appendStatus(XDREncoder& e, NFS4Status status);
void appendBool(XDREncoder& e, bool value);
// Trailing zero words dropped, then the count and the words.
void appendBitmap(XDREncoder& e, const std::vector<uint32_t>& words);
void appendTime(XDREncoder& e, NFS4Time time);
// An operation result followed by a bitmap (SETATTR's reply): number, status, bitmap.
void appendResultWithBitmap(XDREncoder& e, NFS4Operation operation, NFS4Status status,
                            const std::vector<uint32_t>& words);
// The bytes of an in-memory buffer from an offset for a count, clipped to its end.
ByteView byteRange(ByteView buffer, int64_t offset, int64_t count);

// Readers; each throws NFS4Error for a value the protocol refuses, XDRError where the record ends.
bool decodeBool(XDRDecoder& d);
// At most four words, all present; returned as sent.
std::vector<uint32_t> decodeBitmap(XDRDecoder& d);
// Exactly n bytes with no length word; n must be a multiple of four.
ByteView decodeFixedOpaque(XDRDecoder& d, int64_t n);
ByteView decodeVerifier(XDRDecoder& d);
NFS4Time decodeTime(XDRDecoder& d);
// One path component under the drive store's name rule.
std::string decodeComponent(XDRDecoder& d);

}  // namespace ferrovel
