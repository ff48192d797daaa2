#include "FerrovelApp/DragDetection/DropLinks.h"

#include <QString>
#include <QUrl>

#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {

namespace {

// The length of the line break starting at i (CR LF counts as one), 0 when there is none.
size_t lineBreakAt(std::string_view text, size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\r')
        return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    if (byte == '\n' || byte == '\v' || byte == '\f')
        return 1;
    if (text.substr(i, 2) == "\xc2\x85")  // next line
        return 2;
    if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9")  // line, paragraph
        return 3;
    return 0;
}

}  // namespace

std::optional<std::vector<std::string>> linkURLs(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i <= text.size();) {
        const size_t width = i < text.size() ? lineBreakAt(text, i) : 1;
        if (width == 0) {
            ++i;
            continue;
        }
        auto line = UnicodeText::trimmingWhiteSpace(text.substr(start, i - start));
        if (!line.empty())
            lines.push_back(std::move(line));
        i += width;
        start = i;
    }
    if (lines.empty() || lines.size() > maximumDroppedLinks)
        return std::nullopt;
    for (const auto& line : lines) {
        const QUrl url(QString::fromStdString(line), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != "http" && scheme != "https"))
            return std::nullopt;
    }
    return lines;
}

}  // namespace ferrovel
