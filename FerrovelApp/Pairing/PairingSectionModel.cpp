/*
 * Turns one plain record of inputs into what the pairing section draws: the ordered items, the
 * paired rows with their buttons and colours, the list of nearby Macs and the unpair question.
 * Free functions derive these from the inputs without keeping state, and the model converts the
 * results to Qt variants for QML. Inputs arrive as a struct or as a map, and both ways end in
 * setInputs, which stores them, refills the two row lists and then signals once. User actions
 * change no inputs here; they leave as signals for the host to answer.
 */
#include "FerrovelApp/Pairing/PairingSectionModel.h"

#include <QPointer>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Pairing/PeerInitials.h"

namespace ferrovel {

namespace {

// Passed to each localized call below, so the section's texts share one translation context.
constexpr const char* context = "PairingSection";

// Decodes the bytes as UTF-8, so names with non-ASCII letters survive the step from the records to
// QML.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// The length is passed along because a string_view need not end in a null byte.
QString entryName(BrandEntry entry) {
    const std::string_view name = BrandPalette::name(entry);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

// An absent text becomes an invalid variant rather than an empty string, so optionalFrom can tell
// "not set" from "set but empty" when the map comes back.
QVariant optionalText(const std::optional<std::string>& text) {
    return text ? QVariant(q(*text)) : QVariant();
}

// The reverse of optionalText. A missing key and an explicit null both give nullopt, while an
// empty string that is present stays a set value. This matters because pairingSectionItems tests
// presence, not content.
std::optional<std::string> optionalFrom(const QVariantMap& map, const char* key) {
    const QVariant value = map.value(QLatin1String(key));
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString().toStdString();
}

// An invalid variant, as a missing key gives, reads as an empty list, so the result cannot show
// whether the key was there. Callers that need the difference must test the variant first, as
// setInputsVariant does for pendingWords.
std::vector<std::string> textsFrom(const QVariant& value) {
    std::vector<std::string> texts;
    for (const QVariant& entry : value.toList())
        texts.push_back(entry.toString().toStdString());
    return texts;
}

QStringList textList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& text : texts)
        list << q(text);
    return list;
}

// These names are the wire form of the enum and must match the ones healthNamed compares with. The
// return after the switch is reached only by a value outside the enum.
const char* healthName(PerfMonitorFormat::Health health) {
    switch (health) {
        case PerfMonitorFormat::Health::neutral:
            return "neutral";
        case PerfMonitorFormat::Health::good:
            return "good";
        case PerfMonitorFormat::Health::warn:
            return "warn";
        case PerfMonitorFormat::Health::bad:
            return "bad";
    }
    return "neutral";
}

// The reverse of healthName. An unknown, misspelt or missing name falls back to neutral, so
// "neutral" needs no test of its own.
PerfMonitorFormat::Health healthNamed(const QString& name) {
    if (name == QLatin1String("good"))
        return PerfMonitorFormat::Health::good;
    if (name == QLatin1String("warn"))
        return PerfMonitorFormat::Health::warn;
    if (name == QLatin1String("bad"))
        return PerfMonitorFormat::Health::bad;
    return PerfMonitorFormat::Health::neutral;
}

// Views receive this name as a button's "kind" in pairedRows, so renaming one changes what QML has
// to compare with.
const char* buttonKindName(PairedRowButton::Kind kind) {
    switch (kind) {
        case PairedRowButton::Kind::jump:
            return "jump";
        case PairedRowButton::Kind::wake:
            return "wake";
        case PairedRowButton::Kind::refresh:
            return "refresh";
        case PairedRowButton::Kind::connect:
            return "connect";
        case PairedRowButton::Kind::unpair:
            return "unpair";
    }
    return "unpair";
}

// Reads the keys that pairedRowVariant writes; a field added to the record needs a line in both,
// or it is lost when inputs pass through the map. A missing key gives the field's empty value: an
// empty text, false, nullopt or neutral. Derived keys that pairedRows adds, such as "initials" or
// "buttons", are ignored.
PairedPeerRow pairedRowFrom(const QVariantMap& map) {
    PairedPeerRow row;
    row.id = map.value(QStringLiteral("id")).toString().toStdString();
    row.name = map.value(QStringLiteral("name")).toString().toStdString();
    row.statusLabel = map.value(QStringLiteral("statusLabel")).toString().toStdString();
    row.isOnline = map.value(QStringLiteral("isOnline")).toBool();
    row.isConnected = map.value(QStringLiteral("isConnected")).toBool();
    row.hasSession = map.value(QStringLiteral("hasSession")).toBool();
    row.isRemote = map.value(QStringLiteral("isRemote")).toBool();
    row.isControlledByPeer = map.value(QStringLiteral("isControlledByPeer")).toBool();
    row.isUnresponsive = map.value(QStringLiteral("isUnresponsive")).toBool();
    row.isDisplayAsleep = map.value(QStringLiteral("isDisplayAsleep")).toBool();
    row.fingerprintWords = textsFrom(map.value(QStringLiteral("fingerprintWords")));
    row.introducedByName = optionalFrom(map, "introducedByName");
    row.wakeNowVisible = map.value(QStringLiteral("wakeNowVisible")).toBool();
    row.wakeNowEnabled = map.value(QStringLiteral("wakeNowEnabled")).toBool();
    row.isWaking = map.value(QStringLiteral("isWaking")).toBool();
    row.latency = optionalFrom(map, "latency");
    row.latencyHealth = healthNamed(map.value(QStringLiteral("latencyHealth")).toString());
    row.networkLabel = optionalFrom(map, "networkLabel");
    row.networkShowsWiFiIcon = map.value(QStringLiteral("networkShowsWiFiIcon")).toBool();
    row.networkLabelIsPlaceholder = map.value(QStringLiteral("networkLabelIsPlaceholder")).toBool();
    row.networkSubtitleMismatch = map.value(QStringLiteral("networkSubtitleMismatch")).toBool();
    return row;
}

// Serves two readers: inputsVariant uses the map as it is, and pairedRows adds the derived keys on
// top. A new key here must therefore not share a name with one inserted there.
QVariantMap pairedRowVariant(const PairedPeerRow& row) {
    return {
        {QStringLiteral("id"), q(row.id)},
        {QStringLiteral("name"), q(row.name)},
        {QStringLiteral("statusLabel"), q(row.statusLabel)},
        {QStringLiteral("isOnline"), row.isOnline},
        {QStringLiteral("isConnected"), row.isConnected},
        {QStringLiteral("hasSession"), row.hasSession},
        {QStringLiteral("isRemote"), row.isRemote},
        {QStringLiteral("isControlledByPeer"), row.isControlledByPeer},
        {QStringLiteral("isUnresponsive"), row.isUnresponsive},
        {QStringLiteral("isDisplayAsleep"), row.isDisplayAsleep},
        {QStringLiteral("fingerprintWords"), textList(row.fingerprintWords)},
        {QStringLiteral("introducedByName"), optionalText(row.introducedByName)},
        {QStringLiteral("wakeNowVisible"), row.wakeNowVisible},
        {QStringLiteral("wakeNowEnabled"), row.wakeNowEnabled},
        {QStringLiteral("isWaking"), row.isWaking},
        {QStringLiteral("latency"), optionalText(row.latency)},
        {QStringLiteral("latencyHealth"), QString::fromLatin1(healthName(row.latencyHealth))},
        {QStringLiteral("networkLabel"), optionalText(row.networkLabel)},
        {QStringLiteral("networkShowsWiFiIcon"), row.networkShowsWiFiIcon},
        {QStringLiteral("networkLabelIsPlaceholder"), row.networkLabelIsPlaceholder},
        {QStringLiteral("networkSubtitleMismatch"), row.networkSubtitleMismatch},
    };
}

// Shared by availableContent and availableSubtitle so the block and the card's subtitle say the
// same thing when no Mac is listed.
std::string emptyAvailableText(bool browsing) {
    return (browsing ? localized(context, "Looking for Macs nearby\u2026")
                     : localized(context, "No Macs found."))
        .toStdString();
}

}  // namespace

// itemNames hands these names to the views, so they must stay in step with what the views match
// on. A value outside the enum gives an empty name.
const char* pairingSectionItemName(PairingSectionItem item) {
    switch (item) {
        case PairingSectionItem::setupError:
            return "setupError";
        case PairingSectionItem::permissionBanner:
            return "permissionBanner";
        case PairingSectionItem::localOfflineNotice:
            return "localOfflineNotice";
        case PairingSectionItem::connectionTrouble:
            return "connectionTrouble";
        case PairingSectionItem::connectionUnreachable:
            return "connectionUnreachable";
        case PairingSectionItem::wifiMismatch:
            return "wifiMismatch";
        case PairingSectionItem::pairingFailure:
            return "pairingFailure";
        case PairingSectionItem::wordPrompt:
            return "wordPrompt";
        case PairingSectionItem::paired:
            return "paired";
        case PairingSectionItem::gap:
            return "gap";
        case PairingSectionItem::discoveryUnavailable:
            return "discoveryUnavailable";
        case PairingSectionItem::available:
            return "available";
    }
    return "";
}

// The order of the pushes is the order on screen and follows the order of the enum. For example,
// inputs with only wifiMismatchNotice and discoveryUnavailable set give wifiMismatch, paired, gap,
// discoveryUnavailable, available.
std::vector<PairingSectionItem> pairingSectionItems(const PairingSectionInputs& in) {
    using Item = PairingSectionItem;
    // Returns before anything else is collected, so other notices that are set at the same time
    // stay hidden until the error is cleared.
    if (in.setupError)
        return {Item::setupError};
    std::vector<Item> items;
    // Placed with its action even for an empty list: the banner itself then draws nothing.
    if (in.opensPermissionSettings)
        items.push_back(Item::permissionBanner);
    if (in.localOfflineNotice)
        items.push_back(Item::localOfflineNotice);
    if (in.connectionTroublePeer)
        items.push_back(Item::connectionTrouble);
    if (in.connectionUnreachablePeer)
        items.push_back(Item::connectionUnreachable);
    if (in.wifiMismatchNotice)
        items.push_back(Item::wifiMismatch);
    if (in.pairingFailure)
        items.push_back(Item::pairingFailure);
    if (in.pendingWords)
        items.push_back(Item::wordPrompt);
    // Added without a condition, so the paired block has its place even when no Mac is paired.
    items.insert(items.end(), {Item::paired, Item::gap});
    if (in.discoveryUnavailable)
        items.push_back(Item::discoveryUnavailable);
    items.push_back(Item::available);
    return items;
}

// Builds the buttons from the row's flags alone. A row with a session and a visible wake gives
// jump, wake, refresh, unpair; one online without a session and with no wake gives connect,
// unpair; one offline with neither gives unpair only.
std::vector<PairedRowButton> pairedRowButtons(const PairedPeerRow& row) {
    using Kind = PairedRowButton::Kind;
    std::vector<PairedRowButton> buttons;
    if (row.hasSession)
        buttons.push_back({Kind::jump, "arrow.right.circle", localized(context, "Jump here").toStdString(),
                           BrandEntry::brandInk});
    // Visibility and enablement are separate flags: a wake that is visible but not enabled still
    // takes its place, drawn in ink3 and disabled. The other buttons leave the enabled field at
    // its default of true.
    if (row.wakeNowVisible)
        buttons.push_back({Kind::wake, "bolt.fill", localized(context, "Wake Now").toStdString(),
                           row.wakeNowEnabled ? BrandEntry::brandInk : BrandEntry::ink3, row.wakeNowEnabled});
    // Refresh and Connect exclude each other. The session is tested first, so a row that has one
    // never offers Connect, even if it is also online.
    if (row.hasSession)
        buttons.push_back({Kind::refresh, "arrow.clockwise", localized(context, "Refresh").toStdString(),
                           BrandEntry::ink2});
    else if (row.isOnline)
        buttons.push_back({Kind::connect, "arrow.triangle.2.circlepath",
                           localized(context, "Connect").toStdString(), BrandEntry::brandInk});
    buttons.push_back(
        {Kind::unpair, "minus.circle", localized(context, "Unpair").toStdString(), BrandEntry::systemRed});
    return buttons;
}

// Combines the status, the initials, the latency colour and the buttons into one value. The tone
// and the status text both come from the same kind, so they cannot disagree with each other.
PairedRowLook pairedRowLook(const PairedPeerRow& row) {
    PairedRowLook look;
    look.kind = statusKind(row);
    const StatusPresentation presentation = statusPresentation(look.kind);
    look.tone = presentation.tone;
    look.statusText = presentation.text;
    look.initials = peerInitials(row.name);
    // Only warn and bad stand out; a good reading looks the same as having no judgement at all,
    // since both use ink3.
    switch (row.latencyHealth) {
        case PerfMonitorFormat::Health::warn:
            look.accessoryColor = BrandEntry::amber;
            break;
        case PerfMonitorFormat::Health::bad:
            look.accessoryColor = BrandEntry::g2;
            break;
        case PerfMonitorFormat::Health::neutral:
        case PerfMonitorFormat::Health::good:
            look.accessoryColor = BrandEntry::ink3;
            break;
    }
    // The same flag that gives the row its jump button, so clicking the body and pressing the
    // button are available together.
    look.bodyTapJumps = row.hasSession;
    look.buttons = pairedRowButtons(row);
    return look;
}

// Fills either the rows or the empty text, never both. With peers A and B listed and only A's id
// in unreachablePeers, A reads "Not on this network", B reads "Not paired", and the direct notice
// is shown.
AvailableContent availableContent(const PairingSectionInputs& in) {
    AvailableContent content;
    // Set before the early return below, so the reason appears whether or not any Macs are listed.
    if (in.discoveryUnavailable)
        content.unavailableNotice =
            localized(context, "Can't look for Macs nearby. %1.", q(*in.discoveryUnavailable)).toStdString();
    if (in.availablePeers.empty()) {
        content.emptyText = emptyAvailableText(in.isBrowsing);
        return content;
    }
    for (const DiscoveredPeerRow& peer : in.availablePeers) {
        // Matched by id. An id in the set that belongs to no listed peer has no effect, because
        // only listed peers are looked up.
        const bool unreachable = in.unreachablePeers.count(peer.id) > 0;
        // Accumulates over the loop: once one peer is unreachable the notice stays on, whatever
        // the later peers are.
        content.showsDirectNotice = content.showsDirectNotice || unreachable;
        content.rows.push_back(
            {peer.id, peer.name, peerInitials(peer.name),
             (unreachable ? localized(context, "Not on this network") : localized(context, "Not paired"))
                 .toStdString()});
    }
    return content;
}

// The count covers every listed peer, including those marked unreachable; three entries read "3
// nearby" in English.
std::string availableSubtitle(const PairingSectionInputs& in) {
    if (in.availablePeers.empty())
        return emptyAvailableText(in.isBrowsing);
    return localizedCount(context, "%n nearby", static_cast<int64_t>(in.availablePeers.size())).toStdString();
}

// True in exactly the case where emptyAvailableText gives the "Looking for Macs nearby" text, so
// the spinner goes with that wording and stops as soon as a first peer is listed.
bool availableSpinner(const PairingSectionInputs& in) {
    return in.isBrowsing && in.availablePeers.empty();
}

// Only builds the question; nothing happens until it is presented and its onConfirm runs. The
// caller decides there what unpairing means.
ConfirmationPrompt unpairPrompt(const std::string& id, const std::string& name,
                                std::function<void()> onConfirm) {
    ConfirmationPrompt prompt;
    // The Mac's id is part of the prompt's id, so questions about different Macs are distinct; the
    // id "abc" gives "unpair-abc".
    prompt.id = "unpair-" + id;
    prompt.title = localized(context, "Unpair this Mac?").toStdString();
    prompt.message =
        localized(context, "This removes the secure pairing with %1. You'll need to pair again to reconnect.",
                  q(name))
            .toStdString();
    prompt.confirmLabel = localized(context, "Unpair").toStdString();
    prompt.isDestructive = true;
    prompt.onConfirm = std::move(onConfirm);
    return prompt;
}

PairingSectionModel::PairingSectionModel(QObject* parent) : QObject(parent) {}

// The one place where inputs_ changes; setInputsVariant ends here too.
void PairingSectionModel::setInputs(PairingSectionInputs inputs) {
    // Equal inputs do nothing: the row lists are left alone and no signal goes out, so a host may
    // hand over the same values repeatedly without making bindings run again.
    if (inputs == inputs_)
        return;
    // Must come before the lines below, because pairedRows and available compute from inputs_, not
    // from the argument, which is moved from here.
    inputs_ = std::move(inputs);
    pairedRowList_.setRows(pairedRows());
    availableRowList_.setRows(available().value(QStringLiteral("rows")).toList());
    // Emitted last, so a handler that reads the row lists finds them already matching the new
    // inputs.
    Q_EMIT inputsChanged();
}

// View state kept apart from the inputs: setInputs does not reset it. The signal is sent only on a
// real change, which keeps a two-way binding from looping.
void PairingSectionModel::setAvailableExpanded(bool value) {
    if (value == availableExpanded_)
        return;
    availableExpanded_ = value;
    Q_EMIT availableExpandedChanged();
}

// Writes the form that setInputsVariant reads, key for key. An input added to the struct has to be
// added to both.
QVariantMap PairingSectionModel::inputsVariant() const {
    const PairingSectionInputs& in = inputs_;
    QVariantList available;
    for (const DiscoveredPeerRow& peer : in.availablePeers)
        available.push_back(QVariantMap{{QStringLiteral("id"), q(peer.id)},
                                        {QStringLiteral("name"), q(peer.name)},
                                        {QStringLiteral("isPaired"), peer.isPaired}});
    // The ids come out in the set's sorted order without duplicates, so the list may differ from
    // the one QML assigned.
    QStringList unreachable;
    for (const std::string& id : in.unreachablePeers)
        unreachable << q(id);
    QVariantList paired;
    for (const PairedPeerRow& row : in.pairedPeers)
        paired.push_back(pairedRowVariant(row));
    // Stays invalid when there is no notice, which setInputsVariant reads back as absent.
    QVariant offline;
    if (in.localOfflineNotice)
        offline = QVariantMap{{QStringLiteral("title"), q(in.localOfflineNotice->title)},
                              {QStringLiteral("body"), q(in.localOfflineNotice->body)}};
    return {
        {QStringLiteral("setupError"), optionalText(in.setupError)},
        {QStringLiteral("isBrowsing"), in.isBrowsing},
        {QStringLiteral("degradedPermissions"), textList(in.degradedPermissions)},
        {QStringLiteral("connectionTroublePeer"), optionalText(in.connectionTroublePeer)},
        {QStringLiteral("connectionUnreachablePeer"), optionalText(in.connectionUnreachablePeer)},
        {QStringLiteral("localOfflineNotice"), offline},
        {QStringLiteral("localNetworkSubtitle"), optionalText(in.localNetworkSubtitle)},
        {QStringLiteral("localNetworkShowsWiFiIcon"), in.localNetworkShowsWiFiIcon},
        {QStringLiteral("wifiMismatchNotice"), optionalText(in.wifiMismatchNotice)},
        {QStringLiteral("pairingFailure"), optionalText(in.pairingFailure)},
        {QStringLiteral("availablePeers"), available},
        {QStringLiteral("discoveryUnavailable"), optionalText(in.discoveryUnavailable)},
        {QStringLiteral("unreachablePeers"), unreachable},
        {QStringLiteral("pendingWords"), in.pendingWords ? QVariant(textList(*in.pendingWords)) : QVariant()},
        {QStringLiteral("pendingPeerName"), optionalText(in.pendingPeerName)},
        {QStringLiteral("pairedPeers"), paired},
        {QStringLiteral("contentInset"), in.contentInset},
        {QStringLiteral("showsFingerprint"), in.showsFingerprint},
        {QStringLiteral("confirmsUnpair"), in.confirmsUnpair},
        {QStringLiteral("collapsibleAvailable"), in.collapsibleAvailable},
        {QStringLiteral("opensPermissionSettings"), in.opensPermissionSettings},
    };
}

// Replaces rather than merges: it starts from default inputs, so a key left out of the map resets
// its field instead of keeping the current value. To change one field, a caller has to pass the
// whole map. The result goes to setInputs in one step, so there is at most one inputsChanged
// however many fields differ.
void PairingSectionModel::setInputsVariant(const QVariantMap& map) {
    PairingSectionInputs in;
    in.setupError = optionalFrom(map, "setupError");
    in.isBrowsing = map.value(QStringLiteral("isBrowsing")).toBool();
    in.degradedPermissions = textsFrom(map.value(QStringLiteral("degradedPermissions")));
    in.connectionTroublePeer = optionalFrom(map, "connectionTroublePeer");
    in.connectionUnreachablePeer = optionalFrom(map, "connectionUnreachablePeer");
    const QVariant offline = map.value(QStringLiteral("localOfflineNotice"));
    // Any value that is not null counts as a notice. A title or body missing from its map becomes
    // an empty text, and the notice still exists.
    if (offline.isValid() && !offline.isNull()) {
        const QVariantMap notice = offline.toMap();
        in.localOfflineNotice =
            LocalOfflineNotice{notice.value(QStringLiteral("title")).toString().toStdString(),
                               notice.value(QStringLiteral("body")).toString().toStdString()};
    }
    in.localNetworkSubtitle = optionalFrom(map, "localNetworkSubtitle");
    in.localNetworkShowsWiFiIcon = map.value(QStringLiteral("localNetworkShowsWiFiIcon")).toBool();
    in.wifiMismatchNotice = optionalFrom(map, "wifiMismatchNotice");
    in.pairingFailure = optionalFrom(map, "pairingFailure");
    in.discoveryUnavailable = optionalFrom(map, "discoveryUnavailable");
    for (const QVariant& entry : map.value(QStringLiteral("availablePeers")).toList()) {
        const QVariantMap peer = entry.toMap();
        in.availablePeers.push_back({peer.value(QStringLiteral("id")).toString().toStdString(),
                                     peer.value(QStringLiteral("name")).toString().toStdString(),
                                     peer.value(QStringLiteral("isPaired")).toBool()});
    }
    for (const std::string& id : textsFrom(map.value(QStringLiteral("unreachablePeers"))))
        in.unreachablePeers.insert(id);
    // Presence is tested before the conversion because textsFrom would turn a missing key into an
    // empty list. An empty list sets pendingWords and places the wordPrompt item; a missing or
    // null value leaves it out.
    const QVariant words = map.value(QStringLiteral("pendingWords"));
    if (words.isValid() && !words.isNull())
        in.pendingWords = textsFrom(words);
    in.pendingPeerName = optionalFrom(map, "pendingPeerName");
    for (const QVariant& entry : map.value(QStringLiteral("pairedPeers")).toList())
        in.pairedPeers.push_back(pairedRowFrom(entry.toMap()));
    in.contentInset = map.value(QStringLiteral("contentInset")).toDouble();
    in.showsFingerprint = map.value(QStringLiteral("showsFingerprint")).toBool();
    in.confirmsUnpair = map.value(QStringLiteral("confirmsUnpair")).toBool();
    in.collapsibleAvailable = map.value(QStringLiteral("collapsibleAvailable")).toBool();
    in.opensPermissionSettings = map.value(QStringLiteral("opensPermissionSettings")).toBool();
    setInputs(std::move(in));
}

QStringList PairingSectionModel::itemNames() const {
    QStringList names;
    for (const PairingSectionItem item : pairingSectionItems(inputs_))
        names << QString::fromLatin1(pairingSectionItemName(item));
    return names;
}

// Recomputed from inputs_ at each call, both for the property and for setInputs when it fills
// pairedRowList_, so the two show the same rows. The order is that of the inputs.
QVariantList PairingSectionModel::pairedRows() const {
    QVariantList rows;
    for (const PairedPeerRow& row : inputs_.pairedPeers) {
        const PairedRowLook look = pairedRowLook(row);
        QVariantMap shown = pairedRowVariant(row);
        shown.insert(QStringLiteral("initials"), q(look.initials));
        // The kind and the tone cross to QML as the enums' numbers, not as names like the button
        // kinds. Reordering PairedStatusKind would shift them: offline is 0 and connected is 6 as
        // the enum stands.
        shown.insert(QStringLiteral("kind"), static_cast<int>(look.kind));
        shown.insert(QStringLiteral("tone"), static_cast<int>(look.tone));
        shown.insert(QStringLiteral("statusText"), q(look.statusText));
        shown.insert(QStringLiteral("accessoryColor"), entryName(look.accessoryColor));
        shown.insert(QStringLiteral("bodyTapJumps"), look.bodyTapJumps);
        QVariantList buttons;
        for (const PairedRowButton& button : look.buttons)
            buttons.push_back(
                QVariantMap{{QStringLiteral("kind"), QString::fromLatin1(buttonKindName(button.kind))},
                            {QStringLiteral("systemName"), QString::fromLatin1(button.systemName)},
                            {QStringLiteral("help"), q(button.help)},
                            {QStringLiteral("tint"), entryName(button.tint)},
                            {QStringLiteral("enabled"), button.enabled}});
        shown.insert(QStringLiteral("buttons"), buttons);
        rows.push_back(shown);
    }
    return rows;
}

// Flattens availableContent for QML. Here absent texts become empty strings, while inputsVariant
// passes absent ones as invalid variants, so a view can bind these directly to a text.
QVariantMap PairingSectionModel::available() const {
    const AvailableContent content = availableContent(inputs_);
    QVariantList rows;
    for (const AvailableContent::Row& row : content.rows)
        rows.push_back(QVariantMap{{QStringLiteral("id"), q(row.id)},
                                   {QStringLiteral("name"), q(row.name)},
                                   {QStringLiteral("initials"), q(row.initials)},
                                   {QStringLiteral("statusText"), q(row.statusText)}});
    return {{QStringLiteral("rows"), rows},
            {QStringLiteral("emptyText"), q(content.emptyText.value_or(""))},
            {QStringLiteral("showsDirectNotice"), content.showsDirectNotice},
            {QStringLiteral("unavailableNotice"), q(content.unavailableNotice.value_or(""))}};
}

// Does not touch the paired list itself; the row goes away only when the host sets new inputs.
void PairingSectionModel::unpair(const QString& id) {
    if (!inputs_.confirmsUnpair) {
        Q_EMIT unpairRequested(id);
        return;
    }
    // The id stands in for the name when no paired row matches, so the question always has
    // something to call the Mac.
    std::string name = id.toStdString();
    for (const PairedPeerRow& row : inputs_.pairedPeers)
        if (row.id == id.toStdString()) {
            name = row.name;
            break;
        }
    // The id asked about is the one unpaired, whatever the list holds by the time of the answer.
    confirmation_.present(unpairPrompt(id.toStdString(), name, [self = QPointer(this), id] {
        // The callback runs later, when the user answers. The QPointer turns null if the model has
        // been destroyed by then, and nothing is emitted. The id is captured by value because the
        // parameter is a reference that may not outlive this call.
        if (self)
            Q_EMIT self->unpairRequested(id);
    }));
}

}  // namespace ferrovel
