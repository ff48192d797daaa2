#pragma once
// The primitive reads and writes shared by the two halves of the drive message codec. Internal to
// DriveMessage's encode and decode.

#include <string>
#include <string_view>

#include "FerrovelCore/Codec/BinaryReader.h"
#include "FerrovelCore/Codec/BinaryWriter.h"
#include "FerrovelCore/Drive/DriveMessage.h"

namespace ferrovel::drivecodec {

void writeUUID(BinaryWriter& w, const UUID& id);
void writeAttributes(BinaryWriter& w, const DriveNodeAttributesWire& a);
void writeEntry(BinaryWriter& w, const DriveDirectoryEntryWire& e);

UUID readUUID(BinaryReader& r);
// A counted UTF-8 text of at most `maxLength` bytes: over the limit "data length N exceeds limit M",
// then the bytes left, then "non-utf8 <field>".
std::string readText(BinaryReader& r, int64_t maxLength, std::string_view field);
// A text of at most 255 bytes that is one entry name: not empty, not "." or "..", no '/', no NUL.
std::string readName(BinaryReader& r, std::string_view field);
// A date: a finite double, else "<field> not finite" (a NaN or infinity is no time a file can have).
double readDate(BinaryReader& r, std::string_view field);
double checkedDate(double date, std::string_view field);
// The kind byte (1 or 2) is checked before the rest is read.
DriveNodeAttributesWire readAttributes(BinaryReader& r);
DriveDirectoryEntryWire readEntry(BinaryReader& r);

// Appends the payload of one of the twenty mutation and extended-attribute cases (tags 14 to 33);
// the tag byte is already written.
void writeMutationPayload(BinaryWriter& w, const DriveMessage& message);
// Reads the payload of a tag from 14 to 33, just past the tag byte; any other tag throws unknownTag.
DriveMessage readMutationPayload(DriveTag tag, BinaryReader& r);

}  // namespace ferrovel::drivecodec
