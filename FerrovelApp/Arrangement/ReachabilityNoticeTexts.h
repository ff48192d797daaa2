#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Model/PairingPublishedState.h"

namespace ferrovel {

// The sentence naming the Macs whose screens touch no other screen, the names joined the way the
// locale writes a list: singular for exactly one name, plural otherwise (none included). Localized.
std::string isolatedMachineSentence(const std::vector<std::string>& names);
// What came of a "Fix layout" that left this Mac stranded; none without a trouble. Localized.
std::optional<std::string> strandedOutcomeLine(std::optional<MeshFixLayoutTrouble> trouble);

// The texts as the notice views read them.
class ReachabilityNotices : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString isolatedSentence(const QStringList& names) const;
    // The trouble's raw text ("stillStranded", "nothingToDock", "refused"); empty for none or an
    // unknown one.
    Q_INVOKABLE QString outcomeLine(const QString& trouble) const;
};

}  // namespace ferrovel
