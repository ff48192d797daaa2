#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/Bytes.h"

namespace ferrovel {

// The local paths a text/uri-list names (RFC 2483: one URI per line, CRLF or LF, "#" comments):
// each file URI of this host (no host or "localhost") decoded, other schemes and hosts left out.
// None when a line is not a URI, a percent escape is broken, or a decoded path holds a NUL or is not
// UTF-8.
std::optional<std::vector<std::string>> localFilePathsInURIList(ByteView list);

// One line of a text/uri-list as read.
struct URIListEntry {
    enum class Kind : uint8_t {
        localFile,  // a file URI of this host: text is its decoded path
        otherURI,   // a URI of another scheme or host: text is the URI as it stands
        invalid,    // not a URI, a broken percent escape, or a path holding a NUL or not UTF-8: the line
    };
    Kind kind = Kind::invalid;
    std::string text;
    bool operator==(const URIListEntry&) const = default;
};

// Every line of the list that is not empty or a comment, in order.
std::vector<URIListEntry> uriListEntries(ByteView list);

}  // namespace ferrovel
