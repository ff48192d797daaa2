#include "FerrovelCore/Support/UniformTypeTable.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace ferrovel {
namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension (lower case), so a lookup is a binary search.
constexpr std::array kTable = std::to_array<Entry>({
    {"3gp", "public.3gpp"},
    {"7z", "org.7-zip.7-zip-archive"},
    {"aac", "public.aac-audio"},
    {"aif", "public.aiff-audio"},
    {"aiff", "public.aiff-audio"},
    {"avi", "public.avi"},
    {"bmp", "com.microsoft.bmp"},
    {"bz2", "public.bzip2-archive"},
    {"c", "public.c-source"},
    {"cc", "public.c-plus-plus-source"},
    {"cpp", "public.c-plus-plus-source"},
    {"css", "public.css"},
    {"csv", "public.comma-separated-values-text"},
    {"cxx", "public.c-plus-plus-source"},
    {"dmg", "com.apple.disk-image-udif"},
    {"doc", "com.microsoft.word.doc"},
    {"docx", "org.openxmlformats.wordprocessingml.document"},
    {"epub", "org.idpf.epub-container"},
    {"flac", "org.xiph.flac"},
    {"gif", "com.compuserve.gif"},
    {"gz", "org.gnu.gnu-zip-archive"},
    {"gzip", "org.gnu.gnu-zip-archive"},
    {"h", "public.c-header"},
    {"heic", "public.heic"},
    {"heif", "public.heif"},
    {"hpp", "public.c-plus-plus-header"},
    {"htm", "public.html"},
    {"html", "public.html"},
    {"icns", "com.apple.icns"},
    {"ico", "com.microsoft.ico"},
    {"ics", "com.apple.ical.ics"},
    {"java", "com.sun.java-source"},
    {"jpe", "public.jpeg"},
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"js", "com.netscape.javascript-source"},
    {"json", "public.json"},
    {"key", "com.apple.keynote.key"},
    {"log", "com.apple.log"},
    {"m", "public.objective-c-source"},
    {"m4a", "com.apple.m4a-audio"},
    {"m4v", "com.apple.m4v-video"},
    {"md", "net.daringfireball.markdown"},
    {"mkv", "org.matroska.mkv"},
    {"mov", "com.apple.quicktime-movie"},
    {"mp3", "public.mp3"},
    {"mp4", "public.mpeg-4"},
    {"mpeg", "public.mpeg"},
    {"mpg", "public.mpeg"},
    {"numbers", "com.apple.iwork.numbers.sffnumbers"},
    {"odp", "org.oasis-open.opendocument.presentation"},
    {"ods", "org.oasis-open.opendocument.spreadsheet"},
    {"odt", "org.oasis-open.opendocument.text"},
    {"pages", "com.apple.iwork.pages.sffpages"},
    {"pdf", "com.adobe.pdf"},
    {"pl", "public.perl-script"},
    {"png", "public.png"},
    {"ppt", "com.microsoft.powerpoint.ppt"},
    {"pptx", "org.openxmlformats.presentationml.presentation"},
    {"psd", "com.adobe.photoshop-image"},
    {"py", "public.python-script"},
    {"rar", "com.rarlab.rar-archive"},
    {"rb", "public.ruby-script"},
    {"rtf", "public.rtf"},
    {"sh", "public.shell-script"},
    {"svg", "public.svg-image"},
    {"swift", "public.swift-source"},
    {"tar", "public.tar-archive"},
    {"text", "public.plain-text"},
    {"tgz", "org.gnu.gnu-zip-tar-archive"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"tsv", "public.tab-separated-values-text"},
    {"txt", "public.plain-text"},
    {"vcf", "public.vcard"},
    {"wav", "com.microsoft.waveform-audio"},
    {"webm", "org.webmproject.webm"},
    {"webp", "org.webmproject.webp"},
    {"xls", "com.microsoft.excel.xls"},
    {"xlsx", "org.openxmlformats.spreadsheetml.sheet"},
    {"xml", "public.xml"},
    {"xz", "org.tukaani.xz-archive"},
    {"yaml", "public.yaml"},
    {"yml", "public.yaml"},
    {"zip", "public.zip-archive"},
});

// The extension each type with several is named with; a type with one extension uses that one.
constexpr std::array kPreferred = std::to_array<Entry>({
    {"org.gnu.gnu-zip-archive", "gz"},
    {"public.aiff-audio", "aiff"},
    {"public.c-plus-plus-source", "cpp"},
    {"public.html", "html"},
    {"public.jpeg", "jpeg"},
    {"public.mpeg", "mpg"},
    {"public.plain-text", "txt"},
    {"public.tiff", "tiff"},
    {"public.yaml", "yaml"},
});

constexpr bool isSorted() {
    for (size_t i = 1; i < kTable.size(); ++i)
        if (!(kTable[i - 1].first < kTable[i].first))
            return false;
    return true;
}
static_assert(isSorted(), "the extension table must stay sorted for its binary search");

// Every type the table knows with the types it conforms to directly, sorted by identifier (lower
// case). "public.item" and "public.content" are the two roots; folders sit below "public.directory",
// everything with bytes below "public.data".
struct TypeEntry {
    std::string_view identifier;
    std::array<std::string_view, 2> parents;
};

constexpr std::array kTypes = std::to_array<TypeEntry>({
    {"com.adobe.pdf", {"public.data", "public.content"}},
    {"com.adobe.photoshop-image", {"public.image"}},
    {"com.apple.disk-image-udif", {"public.data"}},
    {"com.apple.ical.ics", {"public.text"}},
    {"com.apple.icns", {"public.image"}},
    {"com.apple.iwork.numbers.sffnumbers", {"public.data", "public.content"}},
    {"com.apple.iwork.pages.sffpages", {"public.data", "public.content"}},
    {"com.apple.keynote.key", {"public.data", "public.content"}},
    {"com.apple.log", {"public.plain-text"}},
    {"com.apple.m4a-audio", {"public.audio"}},
    {"com.apple.m4v-video", {"public.mpeg-4"}},
    {"com.apple.package", {"public.directory"}},
    {"com.apple.quicktime-movie", {"public.movie"}},
    {"com.compuserve.gif", {"public.image"}},
    {"com.microsoft.bmp", {"public.image"}},
    {"com.microsoft.excel.xls", {"public.data", "public.content"}},
    {"com.microsoft.ico", {"public.image"}},
    {"com.microsoft.powerpoint.ppt", {"public.data", "public.content"}},
    {"com.microsoft.waveform-audio", {"public.audio"}},
    {"com.microsoft.word.doc", {"public.data", "public.content"}},
    {"com.netscape.javascript-source", {"public.script"}},
    {"com.rarlab.rar-archive", {"public.archive"}},
    {"com.sun.java-source", {"public.source-code"}},
    {"net.daringfireball.markdown", {"public.plain-text"}},
    {"org.7-zip.7-zip-archive", {"public.archive"}},
    {"org.gnu.gnu-zip-archive", {"public.archive"}},
    {"org.gnu.gnu-zip-tar-archive", {"org.gnu.gnu-zip-archive"}},
    {"org.idpf.epub-container", {"public.data", "public.content"}},
    {"org.matroska.mkv", {"public.movie"}},
    {"org.oasis-open.opendocument.presentation", {"public.data", "public.content"}},
    {"org.oasis-open.opendocument.spreadsheet", {"public.data", "public.content"}},
    {"org.oasis-open.opendocument.text", {"public.data", "public.content"}},
    {"org.openxmlformats.presentationml.presentation", {"public.data", "public.content"}},
    {"org.openxmlformats.spreadsheetml.sheet", {"public.data", "public.content"}},
    {"org.openxmlformats.wordprocessingml.document", {"public.data", "public.content"}},
    {"org.tukaani.xz-archive", {"public.archive"}},
    {"org.webmproject.webm", {"public.movie"}},
    {"org.webmproject.webp", {"public.image"}},
    {"org.xiph.flac", {"public.audio"}},
    {"public.3gpp", {"public.movie"}},
    {"public.aac-audio", {"public.audio"}},
    {"public.aiff-audio", {"public.audio"}},
    {"public.archive", {"public.data"}},
    {"public.audio", {"public.audiovisual-content"}},
    {"public.audiovisual-content", {"public.data", "public.content"}},
    {"public.avi", {"public.movie"}},
    {"public.bzip2-archive", {"public.archive"}},
    {"public.c-header", {"public.source-code"}},
    {"public.c-plus-plus-header", {"public.source-code"}},
    {"public.c-plus-plus-source", {"public.source-code"}},
    {"public.c-source", {"public.source-code"}},
    {"public.comma-separated-values-text", {"public.delimited-values-text"}},
    {"public.content", {}},
    {"public.css", {"public.text"}},
    {"public.data", {"public.item"}},
    {"public.delimited-values-text", {"public.text"}},
    {"public.directory", {"public.item"}},
    {"public.file-url", {"public.url"}},
    {"public.folder", {"public.directory"}},
    {"public.heic", {"public.heif"}},
    {"public.heif", {"public.image"}},
    {"public.html", {"public.text"}},
    {"public.image", {"public.data", "public.content"}},
    {"public.item", {}},
    {"public.jpeg", {"public.image"}},
    {"public.json", {"public.text"}},
    {"public.movie", {"public.audiovisual-content"}},
    {"public.mp3", {"public.audio"}},
    {"public.mpeg", {"public.movie"}},
    {"public.mpeg-4", {"public.movie"}},
    {"public.objective-c-source", {"public.source-code"}},
    {"public.perl-script", {"public.script"}},
    {"public.plain-text", {"public.text"}},
    {"public.png", {"public.image"}},
    {"public.python-script", {"public.script"}},
    {"public.rtf", {"public.text"}},
    {"public.ruby-script", {"public.script"}},
    {"public.script", {"public.source-code"}},
    {"public.shell-script", {"public.script"}},
    {"public.source-code", {"public.plain-text"}},
    {"public.svg-image", {"public.image"}},
    {"public.swift-source", {"public.source-code"}},
    {"public.tab-separated-values-text", {"public.delimited-values-text"}},
    {"public.tar-archive", {"public.archive"}},
    {"public.text", {"public.data", "public.content"}},
    {"public.tiff", {"public.image"}},
    {"public.url", {"public.data"}},
    {"public.utf16-plain-text", {"public.plain-text"}},
    {"public.utf8-plain-text", {"public.plain-text"}},
    {"public.vcard", {"public.text"}},
    {"public.video", {"public.movie"}},
    {"public.xml", {"public.text"}},
    {"public.yaml", {"public.text"}},
    {"public.zip-archive", {"public.archive"}},
});

constexpr bool typesSorted() {
    for (size_t i = 1; i < kTypes.size(); ++i)
        if (!(kTypes[i - 1].identifier < kTypes[i].identifier))
            return false;
    return true;
}
static_assert(typesSorted(), "the type table must stay sorted for its binary search");

constexpr const TypeEntry* findType(std::string_view lowered) {
    auto it =
        std::lower_bound(kTypes.begin(), kTypes.end(), lowered,
                         [](const TypeEntry& entry, std::string_view key) { return entry.identifier < key; });
    return it == kTypes.end() || it->identifier != lowered ? nullptr : &*it;
}

constexpr bool everyTypeIsKnown() {
    for (const TypeEntry& entry : kTypes)
        for (const std::string_view& parent : entry.parents)
            if (!parent.empty() && !findType(parent))
                return false;
    for (const Entry& entry : kTable)
        if (!findType(entry.second))
            return false;
    return true;
}
static_assert(everyTypeIsKnown(), "every parent and every extension's identifier must be in the type table");

// The hierarchy is a few levels deep; the bound only guards against a cycle slipping into the table.
constexpr int maximumDepth = 16;

bool conformsKnown(const TypeEntry& type, std::string_view parent, int depth) {
    if (type.identifier == parent)
        return true;
    if (depth >= maximumDepth)
        return false;
    for (const std::string_view& above : type.parents)
        if (!above.empty() && conformsKnown(*findType(above), parent, depth + 1))
            return true;
    return false;
}

std::string asciiLowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

void collectSupertypes(const TypeEntry& type, std::vector<std::string_view>& into, int depth) {
    if (depth >= maximumDepth)
        return;
    for (const std::string_view& above : type.parents) {
        if (above.empty())
            continue;
        if (std::find(into.begin(), into.end(), above) == into.end())
            into.push_back(above);
        collectSupertypes(*findType(above), into, depth + 1);
    }
}

}  // namespace

std::optional<std::string_view> UniformTypeTable::preferredExtension(std::string_view identifier) {
    const TypeEntry* type = findType(asciiLowered(identifier));
    if (!type)
        return std::nullopt;
    for (const Entry& entry : kPreferred)
        if (entry.first == type->identifier)
            return entry.second;
    for (const Entry& entry : kTable)
        if (entry.second == type->identifier)
            return entry.first;
    return std::nullopt;
}

std::vector<std::string_view> UniformTypeTable::supertypes(std::string_view identifier) {
    std::vector<std::string_view> found;
    if (const TypeEntry* type = findType(asciiLowered(identifier)))
        collectSupertypes(*type, found, 0);
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string_view> UniformTypeTable::identifierForExtension(std::string_view extension) {
    // No known extension is longer than this; anything longer cannot match.
    constexpr size_t longest = 8;
    if (extension.empty() || extension.size() > longest)
        return std::nullopt;
    const std::string lowered = asciiLowered(extension);
    auto it = std::lower_bound(kTable.begin(), kTable.end(), std::string_view(lowered),
                               [](const Entry& entry, std::string_view key) { return entry.first < key; });
    if (it == kTable.end() || it->first != lowered)
        return std::nullopt;
    return it->second;
}

bool UniformTypeTable::isKnown(std::string_view identifier) {
    return findType(asciiLowered(identifier)) != nullptr;
}

bool UniformTypeTable::conforms(std::string_view identifier, std::string_view parent) {
    const TypeEntry* type = findType(asciiLowered(identifier));
    const TypeEntry* above = findType(asciiLowered(parent));
    return type && above && conformsKnown(*type, above->identifier, 0);
}

}  // namespace ferrovel
