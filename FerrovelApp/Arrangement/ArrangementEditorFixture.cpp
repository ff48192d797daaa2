/*
 * Builds the arrangement editor's inputs from a JSON description and plays back what the editor
 * does to them. fromFile() parses the text and hands the object to fromJson(), which fills one
 * State; inputs() derives a fresh set of editor inputs from that State on each call. The closures
 * from sources() share the State with the fixture, so a commit moves seats that the next inputs()
 * shows, while commits() and fixes() report what was asked for. Nothing here locks, so the fixture
 * and its closures belong on one thread.
 */
#include "FerrovelApp/Arrangement/ArrangementEditorFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <map>

#include "FerrovelApp/Design/Localized.h"
#include "FerrovelCore/Mesh/ScreenIdentityProvider.h"

namespace ferrovel {

struct ArrangementEditorFixture::State {
    struct FixtureDisplay {
        uint32_t id = 0;
        std::string uuid;
        Rect frame;
        bool builtIn = false;
    };
    // The defaults describe a healthy peer, so a fixture needs to spell out only what is unusual
    // about a Mac.
    struct FixtureMac {
        std::string name;
        std::vector<FixtureDisplay> displays;
        bool paired = true;
        bool present = true;
        bool connected = true;
        bool paused = false;
        bool asleep = false;
    };

    std::string self;
    std::map<std::string, FixtureMac> macs;
    std::vector<MeshSeat> seats;
    std::optional<std::string> hint;
    std::optional<std::string> split;
    std::optional<std::string> seedEditor;
    std::optional<MeshFixLayoutTrouble> trouble;
    bool stranded = false;
    bool seatRefused = false;
    bool seeded = false;
    bool noManager = false;
    std::vector<Commit> commits;
    int fixes = 0;

    // The one place where a display becomes a screen identity. Seats, the manager's ID map and the
    // seat lookup all go through it, so they agree on whether a display counts as "builtin".
    ScreenID screenOf(const std::string& machine, const FixtureDisplay& display) const {
        return ScreenID(MachineID(machine), display.uuid,
                        display.builtIn ? "builtin" : ScreenID::ambiguousFallback);
    }
    // Returns the first match, or null for a screen without a seat. The pointer leads into seats,
    // so it must not be kept across a change to that vector.
    const MeshSeat* seatOf(const ScreenID& screen) const {
        for (const MeshSeat& seat : seats) {
            if (seat.screen == screen)
                return &seat;
        }
        return nullptr;
    }
    // The Mac's displays where its seats put them, the first seat carrying the Mac's own layout.
    std::vector<Display> seatedDisplays(const std::string& machine) const {
        // at() throws for an unknown machine, so callers pass only IDs they have found in macs.
        const FixtureMac& mac = macs.at(machine);
        std::vector<Display> displays;
        for (const FixtureDisplay& d : mac.displays) {
            Rect frame = d.frame;
            // The seat replaces the origin alone; the size stays the display's own. A 1920x1080
            // display at (0, 0) with a seat at (1920, 0) comes out as 1920x1080 at (1920, 0). A
            // display with no seat keeps its own frame.
            if (const MeshSeat* seat = seatOf(screenOf(machine, d)))
                frame.origin = Point{seat->x, seat->y};
            displays.push_back(Display{DisplayID(d.id), frame, 2.0});
        }
        return displays;
    }
    std::vector<Display> ownDisplays(const std::string& machine) const {
        std::vector<Display> displays;
        for (const FixtureDisplay& d : macs.at(machine).displays)
            displays.push_back(Display{DisplayID(d.id), d.frame, 2.0});
        return displays;
    }

    // Gathers in two stages: first what is known without a manager (local displays, paired Macs,
    // live placement), then the manager's document, screens and peers. Nothing is cached, so each
    // call reflects the commits made so far.
    ArrangementEditorModelInputs inputs() const {
        ArrangementEditorModelInputs gathered;
        ArrangementEditorInputs& in = gathered.editor;
        in.thisMachineID = self;
        in.thisMacName = localized("ArrangementEditor", "This Mac").toStdString();
        std::map<std::string, std::string> names;
        for (const auto& [id, mac] : macs)
            names[id] = mac.name;
        // The closure owns a copy of the names, so it stays usable after this call returns. A Mac
        // that is unknown or has an empty name is shown by its ID.
        in.displayName = [names](const std::string& id) {
            const auto it = names.find(id);
            return it == names.end() || it->second.empty() ? id : it->second;
        };
        // The fixture may name a Mac in "this" that has no entry in macs; without this test at()
        // would throw.
        if (macs.contains(self)) {
            in.localDisplays = ownDisplays(self);
            for (const FixtureDisplay& d : macs.at(self).displays)
                in.screenFacts.push_back(ScreenHardwareFacts{d.id, d.uuid, 0, 0, 0, d.builtIn});
        }
        LayoutPlacement live;
        if (macs.contains(self))
            live.machines[MachineID(self)] = Machine{MachineID(self), seatedDisplays(self)};
        for (const auto& [id, mac] : macs) {
            if (id == self || !mac.paired)
                continue;
            // A Mac that is not present is never reported as connected, even if the fixture sets
            // "connected" to true.
            in.pairedMacs.push_back({id, mac.present, mac.present && mac.connected});
            if (mac.present) {
                in.reachablePeers.push_back(id);
                if (!mac.displays.empty())
                    live.machines[MachineID(id)] = Machine{MachineID(id), seatedDisplays(id)};
            }
        }
        // A single machine is no arrangement. This Mac with one present, paired peer that has
        // displays makes two and sets the placement; if that peer is absent, the count stays at
        // one and livePlacement is left unset.
        if (live.machines.size() > 1)
            in.livePlacement = live;
        in.arrangementSeatRefused = seatRefused;
        in.reachabilityHint = hint;
        gathered.meshFixLayoutTrouble = trouble;
        // Leaves in.manager unset, and the split sentence with it, since both are filled in below.
        if (noManager)
            return gathered;

        ArrangementEditorInputs::Manager manager;
        // With no seats the document stays unset, so the editor sees no arrangement instead of an
        // empty one.
        if (!seats.empty())
            manager.document = MeshArrangement(seats, MeshStamp{1, self, ""});
        // Unlike the live placement above, this covers unpaired and absent Macs too, so their
        // screens still have IDs and sizes.
        for (const auto& [id, mac] : macs) {
            for (const FixtureDisplay& d : mac.displays) {
                const ScreenID screen = screenOf(id, d);
                manager.meshScreenIDs[DisplayRef{MachineID(id), DisplayID(d.id)}] = screen;
                if (id != self)
                    manager.meshScreenSizes[screen] = ScreenSize{d.frame.width, d.frame.height};
            }
            if (id == self)
                continue;
            ArrangementEditorInputs::PeerState state;
            // The peer's placement uses its own display frames, not its seats: it is the layout as
            // that Mac itself has it. An absent Mac, or one without displays, gets a state with no
            // placement.
            if (mac.present && !mac.displays.empty()) {
                LayoutPlacement pair;
                pair.machines[MachineID(id)] = Machine{MachineID(id), ownDisplays(id)};
                state.placement = pair;
            }
            state.isPaused = mac.paused;
            state.isDisplayAsleep = mac.asleep;
            manager.peers[id] = state;
        }
        manager.reachabilityVerdict =
            stranded ? MeshReachability::Verdict::stranded : MeshReachability::Verdict::reachable;
        manager.seededThisLaunch = seeded;
        manager.seedEditor = seedEditor;
        // A fixture marked seeded shows a merge that took in another Mac's arrangement.
        manager.seedTookInOtherMacs = seeded;
        in.manager = std::move(manager);
        in.splitSentence = split;
        return gathered;
    }

    // The Mac's seats move together, so the committed screen's corner lands on the point.
    void commit(const ScreenID& screen, Point point) {
        // Recorded before the seat lookup, so a commit for a screen without a seat still shows up
        // in commits() and still clears the refusal.
        commits.push_back({screen, point});
        seatRefused = false;
        const MeshSeat* moved = seatOf(screen);
        if (!moved)
            return;
        // Both differences are taken before the loop because moved points into seats and is itself
        // shifted there. With seats at (0, 0) and (1920, 0) on one Mac, committing the first to
        // (100, 50) gives a difference of (100, 50) and puts the second at (2020, 50).
        const double dx = point.x - moved->x, dy = point.y - moved->y;
        for (MeshSeat& seat : seats) {
            if (seat.screen.machine == screen.machine) {
                seat.x += dx;
                seat.y += dy;
            }
        }
    }
};

namespace {

// A missing key, a null or a number gives nullopt, while an empty string counts as present and is
// kept.
std::optional<std::string> optionalText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString().toStdString();
}

// An absent text compares unequal to every name, so it falls through to nullopt, as does a word
// that is not listed.
std::optional<MeshFixLayoutTrouble> troubleFrom(const std::optional<std::string>& text) {
    if (text == "stillStranded")
        return MeshFixLayoutTrouble::stillStranded;
    if (text == "nothingToDock")
        return MeshFixLayoutTrouble::nothingToDock;
    if (text == "refused")
        return MeshFixLayoutTrouble::refused;
    return std::nullopt;
}

}  // namespace

// Fails only when the file cannot be opened or does not hold a JSON object. The error pointer may
// be null and is written only on failure.
std::optional<ArrangementEditorFixture> ArrangementEditorFixture::fromFile(const QString& path,
                                                                           QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read ") + path;
        return std::nullopt;
    }
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parse);
    // Covers both text that does not parse and valid JSON whose top level is an array.
    if (!document.isObject()) {
        if (error)
            *error = path + QStringLiteral(" is not a JSON object: ") + parse.errorString();
        return std::nullopt;
    }
    return fromJson(document.object());
}

// Never rejects its input: missing or mistyped values fall back to empty text, zero or the flag's
// default, so a misspelt key passes silently.
ArrangementEditorFixture ArrangementEditorFixture::fromJson(const QJsonObject& object) {
    auto state = std::make_shared<State>();
    state->self = object.value(QStringLiteral("this")).toString().toStdString();
    const QJsonObject macs = object.value(QStringLiteral("macs")).toObject();
    for (auto it = macs.begin(); it != macs.end(); ++it) {
        const QJsonObject m = it.value().toObject();
        State::FixtureMac mac;
        mac.name = m.value(QStringLiteral("name")).toString().toStdString();
        mac.paired = m.value(QStringLiteral("paired")).toBool(true);
        mac.present = m.value(QStringLiteral("present")).toBool(true);
        // Follows "present" unless given, so a Mac marked only with "present": false is
        // disconnected as well. For that reason present has to be read first.
        mac.connected = m.value(QStringLiteral("connected")).toBool(mac.present);
        mac.paused = m.value(QStringLiteral("paused")).toBool();
        mac.asleep = m.value(QStringLiteral("asleep")).toBool();
        for (const QJsonValue& value : m.value(QStringLiteral("displays")).toArray()) {
            const QJsonObject d = value.toObject();
            mac.displays.push_back(State::FixtureDisplay{
                static_cast<uint32_t>(d.value(QStringLiteral("id")).toInt()),
                d.value(QStringLiteral("uuid")).toString().toStdString(),
                Rect(d.value(QStringLiteral("x")).toDouble(), d.value(QStringLiteral("y")).toDouble(),
                     d.value(QStringLiteral("width")).toDouble(),
                     d.value(QStringLiteral("height")).toDouble()),
                d.value(QStringLiteral("builtIn")).toBool()});
        }
        state->macs[it.key().toStdString()] = std::move(mac);
    }
    // Runs after the macs are filled, because a seat names its display by machine and UUID and the
    // lookup below needs that display's entry.
    for (const QJsonValue& value : object.value(QStringLiteral("seats")).toArray()) {
        const QJsonObject s = value.toObject();
        const std::string machine = s.value(QStringLiteral("machine")).toString().toStdString();
        const std::string uuid = s.value(QStringLiteral("uuid")).toString().toStdString();
        // The fallback identity stands when no display matches. A match replaces it through
        // screenOf(), so a built-in display's seat gets the same "builtin" identity that seatOf()
        // is later asked for.
        ScreenID screen(MachineID(machine), uuid, ScreenID::ambiguousFallback);
        if (const auto mac = state->macs.find(machine); mac != state->macs.end()) {
            for (const auto& d : mac->second.displays) {
                if (d.uuid == uuid)
                    screen = state->screenOf(machine, d);
            }
        }
        state->seats.push_back(MeshSeat{screen, s.value(QStringLiteral("x")).toDouble(),
                                        s.value(QStringLiteral("y")).toDouble()});
    }
    const QJsonObject texts = object.value(QStringLiteral("texts")).toObject();
    state->hint = optionalText(texts, "hint");
    state->split = optionalText(texts, "split");
    state->seedEditor = optionalText(texts, "seedEditor");
    state->trouble = troubleFrom(optionalText(texts, "trouble"));
    const QJsonObject flags = object.value(QStringLiteral("flags")).toObject();
    state->stranded = flags.value(QStringLiteral("stranded")).toBool();
    state->seatRefused = flags.value(QStringLiteral("seatRefused")).toBool();
    state->seeded = flags.value(QStringLiteral("seeded")).toBool();
    state->noManager = flags.value(QStringLiteral("noManager")).toBool();
    return ArrangementEditorFixture(std::move(state));
}

ArrangementEditorModelInputs ArrangementEditorFixture::inputs() const {
    return state_->inputs();
}

// Each closure holds the State by shared pointer, so the model may keep them after the fixture is
// gone, and what they change is visible through the fixture while it exists.
ArrangementEditorModel::Sources ArrangementEditorFixture::sources() const {
    const std::shared_ptr<State> state = state_;
    return ArrangementEditorModel::Sources{
        [state] { return state->inputs(); },
        [state](const ScreenID& screen, Point point) { state->commit(screen, point); },
        [state] { ++state->fixes; }};
}

// The reference is to the live list: a later commit through the closures appends to it and may
// invalidate iterators and references to its elements.
const std::vector<ArrangementEditorFixture::Commit>& ArrangementEditorFixture::commits() const {
    return state_->commits;
}

// Counts requests only. A fix request leaves the seats, the stranded flag and the trouble as they
// were.
int ArrangementEditorFixture::fixes() const {
    return state_->fixes;
}

}  // namespace ferrovel
