/*
 * Encodes and decodes drive messages, and holds the tag, error code and text comparison helpers
 * they rely on. Every record describes its wire layout once, in its fields template, and three
 * visitors walk it: Sizer adds up the bytes, Writer emits them and Reader parses and checks them.
 * encode runs Sizer, then Writer; decode checks the header, picks a decoder by tag and lets Reader
 * fill a fresh record. The three visitors must treat each kind of field alike, since a difference
 * between them would break the size estimate or the round trip.
 */
#include "FerrovelCore/Drive/DriveMessage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

// MARK: tags, codes and equality

std::optional<DriveTag> DriveTagFromRaw(uint8_t raw) {
    // The range matches the 33 alternatives of the variant. decode indexes its table with the tag
    // minus one, so a 0 let through here would wrap to a huge index.
    if (raw < 1 || raw > 33)
        return std::nullopt;
    return static_cast<DriveTag>(raw);
}

std::optional<DriveRPCErrorCode> DriveRPCErrorCodeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 20)
        return std::nullopt;
    return static_cast<DriveRPCErrorCode>(raw);
}

const char* DriveRPCErrorCodeName(DriveRPCErrorCode code) {
    // A name's position is its code minus one: code 1 reads names[0], "notFound", and code 20
    // reads names[19], "noSpace". Inserting a name in the middle would shift every later one.
    static constexpr std::array<const char*, 20> names = {
        "notFound",    "alreadyExists",  "notDirectory",   "isDirectory",      "directoryNotEmpty",
        "readOnly",    "invalidName",    "unsupported",    "crossDevice",      "lockConflict",
        "offline",     "staleHandle",    "staleCursor",    "tooManyHandles",   "hostBusy",
        "staleOperation", "permissionDenied", "internalError", "shareNotFound", "noSpace",
    };
    const auto raw = static_cast<uint8_t>(code);
    // The test guards the array, because an enum of this type can hold a number outside 1 to 20
    // after a cast.
    return raw >= 1 && raw <= names.size() ? names[raw - 1] : "unknown";
}

DriveMessage::DriveMessage() : payload(DriveManifestRequest{}) {}

DriveTag DriveMessage::tag() const {
    // The tag is not stored; it follows from which alternative is held. DriveError sits at index
    // 12, so its tag is 13.
    return static_cast<DriveTag>(payload.index() + 1);
}

std::optional<DriveOperationID> DriveMessage::operationID() const {
    return std::visit(
        [](const auto& record) -> std::optional<DriveOperationID> {
            // Decided at compile time for each record by looking for a member with exactly this
            // name. A record that called its identifier something else would compile and silently
            // answer nullopt.
            if constexpr (requires { record.operationID; })
                return record.operationID;
            else
                return std::nullopt;
        },
        payload);
}

const std::array<DriveRPCErrorCode, 20> DriveRPCErrorCodeAllCases = [] {
    std::array<DriveRPCErrorCode, 20> all{};
    for (uint8_t raw = 1; raw <= 20; ++raw)
        all[raw - 1] = static_cast<DriveRPCErrorCode>(raw);
    return all;
}();

bool driveTextEqual(const std::string& a, const std::string& b) {
    // Identical bytes settle the common case without any Unicode work.
    if (a == b)
        return true;
    const auto ascii = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    // Two different ASCII texts can never be canonically equivalent, so they are unequal at once.
    // Both must be ASCII for this shortcut: the Kelvin sign U+212A is canonically equivalent to a
    // plain K, so a mixed pair still needs the full comparison.
    if (ascii(a) && ascii(b))
        return false;
    return UnicodeText::canonicallyEqual(a, b);
}

bool DriveListXattrResult::operator==(const DriveListXattrResult& o) const {
    // The four-iterator form of std::equal also compares lengths, so a list is not equal to a
    // longer one that starts with it. Order counts as well.
    return operationID == o.operationID &&
           std::equal(names.begin(), names.end(), o.names.begin(), o.names.end(), driveTextEqual);
}

// MARK: the three walks over a record's fields

namespace {

// Builds the error text for a list that is too long: label "share count", count 9 and limit 8 give
// "share count 9 > 8".
std::string limitText(std::string_view label, uint32_t count, int64_t limit) {
    return std::string(label) + " " + std::to_string(count) + " > " + std::to_string(limit);
}

// True for a type with a static fields template that accepts a visitor. The int only stands in for
// a visitor: fields returns void, so the check needs its declaration and does not instantiate its
// body.
template <typename T>
concept Record = requires(T& record, int& visitor) { T::fields(record, visitor); };

// What the record will take, so a megabyte of data is copied into place once.
struct Sizer {
    // Payload bytes only; encode adds the header's 7.
    size_t bytes = 0;

    template <typename T>
    void value(const T& v) {
        // A nested record is walked with the same visitor, so its bytes join the same total.
        if constexpr (Record<T>)
            T::fields(v, *this);
        else if constexpr (std::is_same_v<T, UUID>)
            bytes += 16;
        else if constexpr (std::is_same_v<T, DriveOperationID>)
            bytes += 8;
        else
            bytes += sizeof(T);
        // Stops the build when a new field type appears whose sizeof may not be its width on the
        // wire.
        static_assert(Record<T> || std::is_same_v<T, UUID> || std::is_same_v<T, DriveOperationID> ||
                          std::is_same_v<T, uint8_t> || std::is_same_v<T, uint32_t> ||
                          std::is_same_v<T, uint64_t>,
                      "a field of no known width");
    }
    void nodeKind(uint8_t) { bytes += 1; }
    void shareID(const UUID&) { bytes += 16; }
    void flag(bool, std::string_view) { bytes += 1; }
    void date(double, std::string_view) { bytes += 8; }
    void errorCode(DriveRPCErrorCode) { bytes += 1; }
    void bounded(uint32_t, int64_t, std::string_view) { bytes += 4; }
    // Four bytes for the length, then the text: "abc" counts as 7.
    void name(const std::string& s, std::string_view) { bytes += 4 + s.size(); }
    void xattrName(const std::string& s) { bytes += 4 + s.size(); }
    void text(const std::string& s, int64_t, std::string_view) { bytes += 4 + s.size(); }
    void data(const Bytes& d, int64_t) { bytes += 4 + d.size(); }
    template <typename T>
    void optional(const std::optional<T>& v, std::string_view) {
        // One presence byte, plus the value if there is one: an optional uint64_t takes 9 bytes or
        // 1. This relies on T being a fixed-width integer, as sizeof would be wrong for a record
        // with strings.
        bytes += 1 + (v ? sizeof(T) : 0);
    }
    void optionalDate(const std::optional<double>& v, std::string_view) { bytes += v ? 9 : 1; }
    void trailingAttributes(const std::optional<DriveNodeAttributesWire>& a) {
        // Absent attributes add nothing, not even a presence byte, in step with Writer.
        if (a) {
            bytes += 1;
            value(*a);
        }
    }
    template <typename T>
    void list(const std::vector<T>& items, int64_t, std::string_view) {
        bytes += 4;
        for (const auto& item : items)
            value(item);
    }
    void xattrNames(const std::vector<std::string>& names, int64_t) {
        bytes += 4;
        for (const auto& n : names)
            bytes += 4 + n.size();
    }
};

// Writes every field as given; the limits are the sender's to keep.
struct Writer {
    // Borrowed: the BinaryWriter must outlive this visitor, and its owner takes the finished
    // bytes.
    BinaryWriter& w;

    template <typename T>
    void value(const T& v) {
        // The branches must mirror Reader::value. The closing static_assert depends on T, so it
        // fires only when a field type without a branch is actually used.
        if constexpr (Record<T>)
            T::fields(v, *this);
        else if constexpr (std::is_same_v<T, UUID>)
            w.writeRawBytes(ByteView(v.bytes));
        else if constexpr (std::is_same_v<T, DriveOperationID>)
            w.writeUInt64(v.rawValue);
        else if constexpr (std::is_same_v<T, uint8_t>)
            w.writeUInt8(v);
        else if constexpr (std::is_same_v<T, uint32_t>)
            w.writeUInt32(v);
        else if constexpr (std::is_same_v<T, uint64_t>)
            w.writeUInt64(v);
        else
            static_assert(!sizeof(T), "a field of no known width");
    }
    void nodeKind(uint8_t kind) { w.writeUInt8(kind); }
    void shareID(const UUID& id) { value(id); }
    // Writes exactly 0 or 1, the only two bytes Reader::flag accepts.
    void flag(bool on, std::string_view) { w.writeUInt8(on ? 1 : 0); }
    void date(double d, std::string_view) { w.writeDouble(d); }
    void errorCode(DriveRPCErrorCode code) { w.writeUInt8(static_cast<uint8_t>(code)); }
    void bounded(uint32_t v, int64_t, std::string_view) { w.writeUInt32(v); }
    void name(const std::string& s, std::string_view) { w.writeString(s); }
    void xattrName(const std::string& s) { w.writeString(s); }
    void text(const std::string& s, int64_t, std::string_view) { w.writeString(s); }
    void data(const Bytes& d, int64_t) { w.writeData(d); }
    template <typename T>
    void optional(const std::optional<T>& v, std::string_view) {
        w.writeUInt8(v ? 1 : 0);
        if (v)
            value(*v);
    }
    void optionalDate(const std::optional<double>& v, std::string_view) {
        w.writeUInt8(v ? 1 : 0);
        if (v)
            w.writeDouble(*v);
    }
    // Absent attributes are written as nothing at all.
    void trailingAttributes(const std::optional<DriveNodeAttributesWire>& a) {
        if (a) {
            w.writeUInt8(1);
            value(*a);
        }
    }
    template <typename T>
    void list(const std::vector<T>& items, int64_t, std::string_view) {
        // The number of items, not of bytes; Reader needs it to know how many to parse.
        w.writeUInt32(static_cast<uint32_t>(items.size()));
        for (const auto& item : items)
            value(item);
    }
    void xattrNames(const std::vector<std::string>& names, int64_t) {
        w.writeUInt32(static_cast<uint32_t>(names.size()));
        for (const auto& n : names)
            w.writeString(n);
    }
};

// Reads the fields in order and throws WireError at the first one out of its limit or form; a limit
// is tested before the bytes it covers are read.
struct Reader {
    BinaryReader& r;
    // Each decode builds its own Reader, so the duplicate check covers one record and nothing
    // carries over to the next.
    std::set<UUID> seenShares;  // a manifest names each share once

    template <typename T>
    void value(T& v) {
        if constexpr (Record<T>) {
            T::fields(v, *this);
        } else if constexpr (std::is_same_v<T, UUID>) {
            // The 16 bytes are copied out of the view, so the UUID does not depend on the input
            // buffer.
            const ByteView raw = r.readRawView(16);
            std::copy(raw.begin(), raw.end(), v.bytes.begin());
        } else if constexpr (std::is_same_v<T, DriveOperationID>) {
            v = DriveOperationID{r.readUInt64()};
        } else if constexpr (std::is_same_v<T, uint8_t>) {
            v = r.readUInt8();
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            v = r.readUInt32();
        } else {
            static_assert(std::is_same_v<T, uint64_t>, "a field of no known width");
            v = r.readUInt64();
        }
    }
    // The kind byte (1 or 2) is checked before the rest of the attributes is read.
    void nodeKind(uint8_t& kind) {
        kind = r.readUInt8();
        if (kind != DriveNodeAttributesWire::fileKind && kind != DriveNodeAttributesWire::directoryKind)
            throw WireError::invalidValue("node kind " + std::to_string(kind));
    }
    void shareID(UUID& id) {
        value(id);
        // insert reports false in second when the identifier was already in the set.
        if (!seenShares.insert(id).second)
            throw WireError::invalidValue("duplicate shareID " + id.uuidString());
    }
    void flag(bool& on, std::string_view label) {
        const uint8_t raw = r.readUInt8();
        if (raw > 1)
            throw WireError::invalidValue(std::string(label) + " " + std::to_string(raw));
        on = raw == 1;
    }
    // A NaN or infinity is no time a file can have.
    static double checkedDate(double date, std::string_view label) {
        if (!std::isfinite(date))
            throw WireError::invalidValue(std::string(label) + " not finite");
        return date;
    }
    void date(double& d, std::string_view label) { d = checkedDate(r.readDouble(), label); }
    void errorCode(DriveRPCErrorCode& code) {
        const uint8_t raw = r.readUInt8();
        const auto known = DriveRPCErrorCodeFromRaw(raw);
        if (!known)
            throw WireError::invalidValue("error code " + std::to_string(raw));
        code = *known;
    }
    void bounded(uint32_t& v, int64_t limit, std::string_view label) {
        v = r.readUInt32();
        // The unsigned value is widened to the limit's 64-bit type before comparing, so large
        // counts do not turn negative. A value equal to the limit passes.
        if (v > limit)
            throw WireError::invalidValue(std::string(label) + " " + std::to_string(v));
    }
    // A counted UTF-8 text of at most `limit` bytes: over the limit "data length N exceeds limit M",
    // then the bytes left, then "non-utf8 <label>".
    void text(std::string& s, int64_t limit, std::string_view label) {
        const ByteView bytes = r.readDataView(static_cast<uint64_t>(limit), "data");
        if (!isValidUTF8(bytes))
            throw WireError::invalidValue("non-utf8 " + std::string(label));
        s.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // One entry name: at most 255 bytes, not empty, not "." or "..", no '/', no NUL.
    void name(std::string& s, std::string_view label) {
        // Length and UTF-8 form are settled first. The searches below can then work on single
        // bytes, because '/' and NUL never occur inside a multi-byte UTF-8 sequence.
        text(s, DriveWireLimits::maxNameUTF8Bytes, label);
        const std::string field(label);
        if (s.empty())
            throw WireError::invalidValue("empty " + field);
        if (s == "." || s == "..")
            throw WireError::invalidValue(field + " is " + s);
        if (s.find('/') != std::string::npos)
            throw WireError::invalidValue(field + " contains '/'");
        if (s.find('\0') != std::string::npos)
            throw WireError::invalidValue(field + " contains NUL");
    }
    // Unlike an entry name: at most 127 bytes, "." and ".." allowed, NUL reported before '/'.
    void xattrName(std::string& s) {
        text(s, DriveWireLimits::maxXattrNameUTF8Bytes, "xattrName");
        if (s.empty())
            throw WireError::invalidValue("empty xattrName");
        if (s.find('\0') != std::string::npos)
            throw WireError::invalidValue("xattrName contains NUL");
        if (s.find('/') != std::string::npos)
            throw WireError::invalidValue("xattrName contains '/'");
    }
    void data(Bytes& d, int64_t limit) { d = r.readData(static_cast<uint64_t>(limit), "data"); }
    bool present(std::string_view label) {
        const uint8_t presence = r.readUInt8();
        // Only 0 and 1 are valid; a 2 before the cursor field throws "cursor presence 2".
        if (presence > 1)
            throw WireError::invalidValue(std::string(label) + " presence " + std::to_string(presence));
        return presence == 1;
    }
    template <typename T>
    void optional(std::optional<T>& v, std::string_view label) {
        // An absent value leaves the optional as it was, which is empty in the fresh record
        // decodeAs builds.
        if (!present(label))
            return;
        v.emplace();
        value(*v);
    }
    void optionalDate(std::optional<double>& v, std::string_view label) {
        if (present(label))
            v = checkedDate(r.readDouble(), label);
    }
    // Nothing left means absent; a single 0 byte is read as absent too.
    void trailingAttributes(std::optional<DriveNodeAttributesWire>& a) {
        // Works only for the last field of a record: with another field behind it, the remaining
        // bytes would be taken for the attributes.
        if (r.atEnd())
            return;
        if (present("writeResult attributes"))
            value(a.emplace());
    }
    uint32_t count(int64_t limit, std::string_view label) {
        const uint32_t n = r.readUInt32();
        // Tested before list and xattrNames reserve memory, so a huge count in a short record
        // throws instead of allocating.
        if (n > limit)
            throw WireError::invalidValue(limitText(label, n, limit));
        return n;
    }
    template <typename T>
    void list(std::vector<T>& items, int64_t limit, std::string_view label) {
        const uint32_t n = count(limit, label);
        items.reserve(n);
        // Items are parsed in place. If one throws, the exception also discards the half-filled
        // record, so no caller sees it.
        for (uint32_t i = 0; i < n; ++i)
            value(items.emplace_back());
    }
    void xattrNames(std::vector<std::string>& names, int64_t limit) {
        const uint32_t n = count(limit, "xattr count");
        names.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            xattrName(names.emplace_back());
    }
};

using Payload = DriveMessage::Payload;
template <size_t I>
using CaseAt = std::variant_alternative_t<I, Payload>;
using PayloadDecoder = DriveMessage (*)(BinaryReader&);

template <typename Case>
DriveMessage decodeAs(BinaryReader& r) {
    // Starts from the record's defaults, and Reader then overwrites the fields in wire order. The
    // return converts the record into a DriveMessage through its templated constructor.
    Case record;
    Reader reader{r, {}};
    Case::fields(record, reader);
    return record;
}

// One decoder per tag, in tag order (the variant's index is the tag minus one).
constexpr std::array<PayloadDecoder, std::variant_size_v<Payload>> decoderTable = [] {
    std::array<PayloadDecoder, std::variant_size_v<Payload>> table{};
    // The fold assigns one function pointer per index at compile time: table[0] decodes
    // DriveManifestRequest and table[32] DriveRemoveXattrResult. Adding an alternative to the
    // variant extends the table by itself, but DriveTagFromRaw has its own bound to raise.
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((table[I] = &decodeAs<CaseAt<I>>), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Payload>>{});
    return table;
}();

}  // namespace

Bytes DriveMessage::encode() const {
    return std::visit(
        [this](const auto& p) {
            using Case = std::decay_t<decltype(p)>;
            // The first walk measures and the second writes. Both use the same fields function, so
            // they see the same fields in the same order.
            Sizer sizer;
            Case::fields(p, sizer);
            // Seven header bytes: 4 for the magic, 2 for the version and 1 for the tag.
            BinaryWriter w(static_cast<int64_t>(7 + sizer.bytes));
            w.writeUInt32(DriveWireLimits::magic);
            w.writeUInt16(DriveWireLimits::version);
            w.writeUInt8(static_cast<uint8_t>(tag()));
            Writer writer{w};
            Case::fields(p, writer);
            return w.take();
        },
        payload);
}

DriveMessage DriveMessage::decode(ByteView record) {
    BinaryReader r(record);
    // The header is checked piece by piece, so foreign data fails on the magic before its version
    // or tag is interpreted.
    const uint32_t magic = r.readUInt32();
    if (magic != DriveWireLimits::magic)
        throw WireError::invalidValue(fmt::format("bad drive magic 0x{:08X}", magic));
    const uint16_t version = r.readUInt16();
    // Only an exact match is accepted; older and newer records are both refused.
    if (version != DriveWireLimits::version) {
        throw WireError::invalidValue("drive version " + std::to_string(version) + " != 3");
    }
    const uint8_t rawTag = r.readUInt8();
    const auto tag = DriveTagFromRaw(rawTag);
    if (!tag)
        throw WireError::unknownTag(rawTag);
    // Tag 13 runs decoderTable[12], the DriveError decoder. DriveTagFromRaw has already kept the
    // index within the table.
    DriveMessage message = decoderTable[static_cast<size_t>(*tag) - 1](r);
    // A decoder stops after its last field, so whatever is left belongs to no field and the whole
    // record is refused.
    if (!r.atEnd())
        throw WireError::invalidValue("trailing bytes after drive record");
    return message;
}

}  // namespace ferrovel
