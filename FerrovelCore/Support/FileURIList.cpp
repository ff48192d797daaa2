/*
 * Reads a text/uri-list in two layers. uriListEntries splits the bytes into lines and has
 * localPath judge each one, turning its three outcomes (none, empty, a path) into the entry kinds.
 * localFilePathsInURIList then reduces those entries to paths, or to nothing at all.
 */
#include "FerrovelCore/Support/FileURIList.h"

#include <string_view>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Returns -1 for a character that is no hex digit, which the escape check in localPath relies on.
int hexValue(char c) {
    if (isDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
// Only text is folded, and only in ASCII, so the second argument must already be lower-case.
bool equalsFolded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// Characters a URI may hold as they stand (RFC 3986: unreserved, reserved and the percent sign).
bool isURICharacter(char c) {
    if (isAlpha(c) || isDigit(c))
        return true;
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The decoded path of one URI: none when it is not a URI; an empty string when it is one that names
// no local file (another scheme, another host).
std::optional<std::string> localPath(std::string_view uri) {
    for (char c : uri)
        if (!isURICharacter(c))
            return std::nullopt;
    const size_t colon = uri.find(':');
    // A scheme needs at least one character and must start with a letter; a relative reference
    // such as "a/b" has no colon and ends here.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(uri[0]))
        return std::nullopt;
    for (char c : uri.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    // Runs before the scheme is looked at, so a broken escape makes a URI of any scheme invalid.
    // It also lets the decoding loop below read two characters past each percent sign without a
    // bounds test.
    for (size_t i = 0; i < uri.size(); ++i)
        if (uri[i] == '%' && (i + 2 >= uri.size() || hexValue(uri[i + 1]) < 0 || hexValue(uri[i + 2]) < 0))
            return std::nullopt;
    if (!equalsFolded(uri.substr(0, colon), "file"))
        return std::string();
    std::string_view rest = uri.substr(colon + 1);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (slash == std::string_view::npos || !(host.empty() || equalsFolded(host, "localhost")))
            return std::string();
        rest.remove_prefix(slash);
    }
    // The query and fragment are cut before decoding, so an escaped "%3F" stays in the path as a
    // question mark.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty() || rest[0] != '/')
        return std::nullopt;
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%') {
            // "%41" gives 4 * 16 + 1 = 65, the letter A.
            path.push_back(static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    // Tested on the decoded bytes, because escapes such as "%00" or "%FF" look like plain ASCII
    // until then.
    if (path.find('\0') != std::string::npos || !isValidUTF8(path))
        return std::nullopt;
    return path;
}

}  // namespace

std::vector<URIListEntry> uriListEntries(ByteView list) {
    const std::string_view text(reinterpret_cast<const char*>(list.data()), list.size());
    std::vector<URIListEntry> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a line feed this lands one past the end, which stops the loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        auto path = localPath(line);
        if (!path)
            entries.push_back({URIListEntry::Kind::invalid, std::string(line)});
        else if (path->empty())
            entries.push_back({URIListEntry::Kind::otherURI, std::string(line)});
        else
            entries.push_back({URIListEntry::Kind::localFile, std::move(*path)});
    }
    return entries;
}

std::optional<std::vector<std::string>> localFilePathsInURIList(ByteView list) {
    std::vector<std::string> paths;
    for (auto& entry : uriListEntries(list)) {
        // One invalid line refuses the whole list, while a list of nothing but comments or other
        // URIs gives an empty vector.
        if (entry.kind == URIListEntry::Kind::invalid)
            return std::nullopt;
        if (entry.kind == URIListEntry::Kind::localFile)
            paths.push_back(std::move(entry.text));
    }
    return paths;
}

}  // namespace ferrovel
