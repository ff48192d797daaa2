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

constexpr bool isSorted() {
    for (size_t i = 1; i < kTable.size(); ++i)
        if (!(kTable[i - 1].first < kTable[i].first))
            return false;
    return true;
}
static_assert(isSorted(), "the extension table must stay sorted for its binary search");

}  // namespace

std::optional<std::string_view> UniformTypeTable::identifierForExtension(std::string_view extension) {
    // No known extension is longer than this; anything longer cannot match.
    constexpr size_t longest = 8;
    if (extension.empty() || extension.size() > longest)
        return std::nullopt;
    std::string lowered(extension);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    auto it = std::lower_bound(kTable.begin(), kTable.end(), std::string_view(lowered),
                               [](const Entry& entry, std::string_view key) { return entry.first < key; });
    if (it == kTable.end() || it->first != lowered)
        return std::nullopt;
    return it->second;
}

}  // namespace ferrovel
