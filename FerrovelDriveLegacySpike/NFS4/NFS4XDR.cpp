/*
 * Translates between the drive store's values and NFSv4 wire values. Thrown errors become status
 * codes, and dates pass through splitTime on the way out and nfs4Date on the way in. The append
 * functions write to an XDREncoder in call order, while the decode functions consume an XDRDecoder
 * and check a value before handing it on. Nothing is kept between calls, so the wire layout rests
 * solely on the order of the calls.
 */
#include "FerrovelDriveLegacySpike/NFS4/NFS4XDR.h"

#include <cmath>

#include "FerrovelDriveMountKit/Store/DriveName.h"

namespace ferrovel {

NFS4Status nfs4Status(const DriveStoreError& error) {
    using K = DriveStoreError::Kind;
    switch (error.kind()) {
        case K::notFound:
            return NFS4Status::noent;
        case K::alreadyExists:
            return NFS4Status::exist;
        case K::notDirectory:
            return NFS4Status::notdir;
        case K::isDirectory:
            return NFS4Status::isdir;
        case K::directoryNotEmpty:
            return NFS4Status::notempty;
        case K::readOnly:
            return NFS4Status::rofs;
        case K::invalidName:
            return NFS4Status::inval;
        case K::unsupported:
            return NFS4Status::notsupp;
        case K::crossDevice:
            return NFS4Status::xdev;
        case K::lockConflict:
            return NFS4Status::denied;
        case K::offline:
            return NFS4Status::io;
        case K::staleHandle:
            return NFS4Status::stale;
        case K::staleCursor:
            return NFS4Status::badCookie;
        case K::tooManyHandles:
            return NFS4Status::resource;
        case K::noSpace:
            return NFS4Status::nospc;
        case K::permissionDenied:
            return NFS4Status::access;
        case K::hostBusy:
            return NFS4Status::delay;
    }
    // Reached by a kind that has no case above, so an unlisted error still gets an answer.
    return NFS4Status::serverfault;
}

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// hold an exception, because rethrowing a null one is undefined.
NFS4Status nfs4StatusForThrown(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NFS4Error& e) {
        return e.status();
    } catch (const DriveStoreError& e) {
        return nfs4Status(e);
    } catch (...) {
        return NFS4Status::serverfault;
    }
}

namespace {

constexpr int64_t tenThousandYearsSeconds = 315'569'520'000;

// Floors t into seconds and nanoseconds and adds shift seconds; zeros when it does not fit.
NFS4Time splitTime(double t, int64_t shift) {
    if (!std::isfinite(t))
        return {};
    // Flooring, not truncation, keeps the remainder non-negative for times before the epoch: -0.25
    // gives second -1 and 750,000,000 ns.
    const double whole = std::floor(t);
    // Past 2^62 seconds there is no sub-second precision left and the shift could overflow.
    if (whole < -4.6e18 || whole > 4.6e18)
        return {};
    auto nanos = static_cast<int64_t>(std::floor((t - whole) * 1e9));
    // Rounding in the product could reach a full second, which the nanosecond field may not hold.
    nanos = std::clamp<int64_t>(nanos, 0, 999'999'999);
    // The shift is added as an integer after the split; adding it to the double first would cost
    // low bits of the fraction.
    return {static_cast<int64_t>(whole) + shift, static_cast<uint32_t>(nanos)};
}

}  // namespace

NFS4Time nfs4Time(double secondsSince1970) {
    return splitTime(secondsSince1970, 0);
}

NFS4Time nfs4TimeOfDriveDate(double secondsSince2001) {
    return splitTime(secondsSince2001, driveEpochSince1970Seconds);
}

double nfs4Date(int64_t seconds, uint32_t nanoseconds) {
    // The bound also keeps the epoch subtraction below from overflowing.
    if (seconds < -tenThousandYearsSeconds || seconds > tenThousandYearsSeconds ||
        nanoseconds > 999'999'999) {
        throw NFS4Error(NFS4Status::inval);
    }
    // Subtracts the epoch while the seconds are still an integer, so the double holds a smaller
    // number for present-day dates and keeps more of the fraction.
    return static_cast<double>(seconds - driveEpochSince1970Seconds) + static_cast<double>(nanoseconds) / 1e9;
}

void appendStatus(XDREncoder& e, NFS4Status status) {
    e.append(status.rawValue);
}

void appendBool(XDREncoder& e, bool value) {
    e.append(uint32_t{value ? 1u : 0u});
}

void appendBitmap(XDREncoder& e, const std::vector<uint32_t>& words) {
    // Words {5, 0, 0} go out as count 1 and the word 5; an empty or all-zero bitmap is just a
    // count of 0.
    size_t count = words.size();
    while (count > 0 && words[count - 1] == 0)
        --count;
    e.append(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i)
        e.append(words[i]);
}

void appendTime(XDREncoder& e, NFS4Time time) {
    // Negative seconds travel as their two's complement bits, which decodeTime casts back.
    e.append(static_cast<uint64_t>(time.seconds));
    e.append(time.nanoseconds);
}

void appendResultWithBitmap(XDREncoder& e, NFS4Operation operation, NFS4Status status,
                            const std::vector<uint32_t>& words) {
    e.append(operation.rawValue);
    appendStatus(e, status);
    appendBitmap(e, words);
}

ByteView byteRange(ByteView buffer, int64_t offset, int64_t count) {
    const auto size = static_cast<int64_t>(buffer.size());
    if (offset < 0 || offset >= size || count <= 0)
        return {};
    // Takes the minimum against what is left rather than computing offset + count, which could
    // overflow. With 10 bytes, offset 8 and count 5 give 2 bytes.
    const int64_t n = std::min(count, size - offset);
    return buffer.subspan(static_cast<size_t>(offset), static_cast<size_t>(n));
}

bool decodeBool(XDRDecoder& d) {
    return d.uint32() != 0;
}

std::vector<uint32_t> decodeBitmap(XDRDecoder& d) {
    const uint32_t count = d.uint32();
    // Checked before the vector is allocated, so a huge count cannot cause a huge allocation. The
    // product is formed in 64 bits because count * 4 could wrap in 32.
    if (count > NFS4Limits::attributeBitmapWords || d.remainingByteCount() < int64_t{count} * 4) {
        throw NFS4Error(NFS4Status::badxdr);
    }
    std::vector<uint32_t> words(count);
    for (auto& w : words)
        w = d.uint32();
    return words;
}

ByteView decodeFixedOpaque(XDRDecoder& d, int64_t n) {
    // A multiple of four needs no XDR padding, so the decoder stays aligned after the read.
    if (n < 0 || n % 4 != 0 || n > d.remainingByteCount())
        throw NFS4Error(NFS4Status::badxdr);
    return d.raw(n);
}

ByteView decodeVerifier(XDRDecoder& d) {
    return decodeFixedOpaque(d, NFS4Limits::verifierBytes);
}

NFS4Time decodeTime(XDRDecoder& d) {
    // Seconds are not range-checked here; nfs4Date refuses those too far from 1970.
    const auto seconds = static_cast<int64_t>(d.uint64());
    const uint32_t nanoseconds = d.uint32();
    if (nanoseconds >= 1'000'000'000)
        throw NFS4Error(NFS4Status::inval);
    return {seconds, nanoseconds};
}

std::string decodeComponent(XDRDecoder& d) {
    std::string name;
    try {
        name = d.string(NFS4Limits::nameBytes);
    } catch (const XDRError& e) {
        if (e.kind() == XDRError::Kind::lengthExceedsMaximum)
            throw NFS4Error(NFS4Status::nametoolong);
        if (e.kind() == XDRError::Kind::invalidUTF8)
            throw NFS4Error(NFS4Status::inval);
        // Other decoding errors, such as a record that ends early, pass through unchanged as
        // XDRError.
        throw;
    }
    try {
        DriveName::validate(name);
    } catch (const DriveStoreError&) {
        throw NFS4Error(NFS4Status::badname);
    }
    return name;
}

}  // namespace ferrovel
