#pragma once
#include <nlohmann/json.hpp>

#include <optional>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// Bytes stored in a JSON document as an array of integers 0-255: the form the stored wake endpoints
// and offline wake seams keep their fingerprints and addresses in.
nlohmann::json jsonByteArray(ByteView bytes);
// The bytes of such an array; none when the value is no array or holds anything but integers 0-255.
std::optional<Bytes> bytesFromJSONArray(const nlohmann::json& value);

}  // namespace ferrovel
