#include "FerrovelApp/RemoteDragProxy/DirectSaveDestination.h"

#include <vector>

#include "FerrovelApp/CrossedDrop/SafeDropFilename.h"

namespace ferrovel {

namespace {

// Folds only A to Z, whatever the locale; other bytes pass unchanged.
char directSaveLowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool directSaveEqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (directSaveLowerASCII(a[i]) != directSaveLowerASCII(b[i]))
            return false;
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit.
int directSaveHexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = directSaveLowerASCII(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The path with its escapes decoded; none for a bad escape or an escaped NUL.
std::optional<std::string> directSavePercentDecoded(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // The bounds are tested first, so a path ending in "%" or "%4" yields -1 and is refused
        // rather than read past its end.
        const int high = i + 1 < path.size() ? directSaveHexDigit(path[i + 1]) : -1;
        const int low = i + 2 < path.size() ? directSaveHexDigit(path[i + 2]) : -1;
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        // "%20" gives 2 * 16 + 0 = 32, a space. Decoding runs once: "%2541" becomes "%41" and
        // stays so.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<DirectSaveDestination> directSaveDestination(std::string_view uri, std::string_view hostName) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size() || !directSaveEqualsIgnoringCase(uri.substr(0, scheme.size()), scheme))
        return std::nullopt;
    uri.remove_prefix(scheme.size());
    const size_t slash = uri.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const std::string_view host = uri.substr(0, slash);
    // An empty hostName is ruled out explicitly: with no known name, only an empty host or
    // "localhost" is accepted.
    if (!host.empty() && !directSaveEqualsIgnoringCase(host, "localhost") &&
        (hostName.empty() || !directSaveEqualsIgnoringCase(host, hostName)))
        return std::nullopt;
    const std::string_view path = uri.substr(slash);
    // Tested before decoding, so a raw '?' or '#' is refused, while "%3F" may still put a question
    // mark into a name.
    if (path.find_first_of("?#") != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto decoded = directSavePercentDecoded(path);
    if (!decoded)
        return std::nullopt;

    // Splitting follows decoding, so an escaped slash separates components like a plain one and
    // "%2E%2E" is caught as "..".
    std::vector<std::string> components;
    size_t start = 1;
    // The bound includes the size itself, so a trailing slash gets one more turn: "/a/" has size
    // 3, and start 3 yields an empty last component, which is refused. Empty components elsewhere,
    // as in "/a//b", are skipped.
    while (start <= decoded->size()) {
        size_t end = decoded->find('/', start);
        if (end == std::string::npos)
            end = decoded->size();
        std::string component = decoded->substr(start, end - start);
        if (component == "." || component == "..")
            return std::nullopt;
        if (!component.empty())
            components.push_back(std::move(component));
        else if (end == decoded->size())
            return std::nullopt;  // no name after the last slash
        start = end + 1;
    }
    if (components.empty())
        return std::nullopt;
    const std::string filename = components.back();
    components.pop_back();
    // A name that safeDropFilename would alter is refused, not replaced, so the file never lands
    // under a name the target did not ask for.
    if (safeDropFilename(filename) != filename)
        return std::nullopt;
    std::filesystem::path folder = "/";
    for (const auto& component : components)
        folder /= component;
    return DirectSaveDestination{folder, filename};
}

}  // namespace ferrovel
