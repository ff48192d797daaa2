/*
 * Words two notices about the pointer's reach: which Macs stand apart from the others, and why the
 * last layout fix did not help. The free functions do the wording on standard strings, while
 * ReachabilityNotices converts to and from Qt's types around them. A trouble travels through QML
 * as its raw name and is parsed back here before it is worded.
 */
#include "FerrovelApp/Arrangement/ReachabilityNoticeTexts.h"

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelCore/Support/UnicodeText.h"

namespace ferrovel {
namespace {

constexpr const char* context = "ReachabilityNotices";

// Names that ICU cannot join (not valid UTF-8) still read as a list, each as it came.
std::string joined(const std::vector<std::string>& names) {
    if (const auto list = UnicodeText::formattedList(names))
        return *list;
    std::string result;
    // The separator is left out before the first name, so A, B and C give "A, B, C", with no "and"
    // in any language.
    for (const std::string& name : names)
        result += (result.empty() ? "" : ", ") + name;
    return result;
}

}  // namespace

// The number of names picks the sentence, not the joined text, so one name that contains a comma
// still gets the singular. Pass at least one name: an empty list takes the plural with nothing in
// the place of %1.
std::string isolatedMachineSentence(const std::vector<std::string>& names) {
    const QString list = QString::fromStdString(joined(names));
    if (names.size() == 1)
        return localized(
                   context,
                   "%1 isn't next to any other screen, so the pointer can't reach it. Drag its tile until "
                   "it touches one.",
                   list)
            .toStdString();
    return localized(context,
                     "%1 aren't next to any other screen, so the pointer can't reach them. Drag their tiles "
                     "until they touch one.",
                     list)
        .toStdString();
}

std::optional<std::string> strandedOutcomeLine(std::optional<MeshFixLayoutTrouble> trouble) {
    if (!trouble)
        return std::nullopt;
    // Has no default case, which lets a compiler warn when an enumerator is added without a
    // sentence; the return after the switch covers a value outside the enumeration.
    switch (*trouble) {
        case MeshFixLayoutTrouble::stillStranded:
            return localized(
                       context,
                       "Ferrovel moved this Mac as close as it could, and there is still no edge to cross. "
                       "Drag the screens together in Arrange displays.")
                .toStdString();
        case MeshFixLayoutTrouble::nothingToDock:
            return localized(context,
                             "There is no other Mac to move next to yet — wait for one to come online, or "
                             "pair one.")
                .toStdString();
        case MeshFixLayoutTrouble::refused:
            return localized(
                       context,
                       "That would have put this Mac on top of another screen, so the layout was left as it "
                       "was.")
                .toStdString();
    }
    return std::nullopt;
}

QString ReachabilityNotices::isolatedSentence(const QStringList& names) const {
    std::vector<std::string> items;
    for (const QString& name : names)
        items.push_back(name.toStdString());
    return QString::fromStdString(isolatedMachineSentence(items));
}

// The comparison is exact, including case. An empty or unknown name leaves the trouble unset,
// which comes out as an empty string, so QML can pass strandedTrouble on without checking it
// first.
QString ReachabilityNotices::outcomeLine(const QString& trouble) const {
    std::optional<MeshFixLayoutTrouble> parsed;
    if (trouble == QLatin1String("stillStranded"))
        parsed = MeshFixLayoutTrouble::stillStranded;
    else if (trouble == QLatin1String("nothingToDock"))
        parsed = MeshFixLayoutTrouble::nothingToDock;
    else if (trouble == QLatin1String("refused"))
        parsed = MeshFixLayoutTrouble::refused;
    const auto line = strandedOutcomeLine(parsed);
    return line ? QString::fromStdString(*line) : QString();
}

}  // namespace ferrovel
