#pragma once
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

}  // namespace ferrovel
