/*
 * Runs the arrangement editor as a cycle: gather the inputs, let the editor state evaluate them,
 * derive rows, marks and texts, then announce what changed. The inputs, the commit and the fix
 * come through three functions, which setPairing builds over the app model and setSources takes
 * from outside. Canvas callbacks go to the editor state, whose outcome carryOut traces, commits or
 * shows as a drag. A commit or a fix ends in a new evaluation, so QML sees its result without
 * waiting for the model to publish.
 */
#include "FerrovelApp/Arrangement/ArrangementEditorModel.h"

#include <tuple>
#include <utility>

#include "FerrovelApp/Arrangement/ArrangementVariants.h"
#include "FerrovelApp/Design/Localized.h"
#include "FerrovelApp/Model/PairingViewModel.h"
#include "FerrovelCore/Support/DebugTrace.h"
#include "FerrovelNet/Reachability/MeshFixLayoutTrouble.h"

namespace ferrovel {
namespace {

constexpr const char* context = "ArrangementEditor";

// An absent value becomes a null QString, which QML reads as "".
QString optionalText(const std::optional<std::string>& value) {
    return value ? QString::fromStdString(*value) : QString();
}

}  // namespace

std::string localizedDeadSeamReason(const DeadSeamReason& reason) {
    // A reason with fewer names than its sentence has places gets an empty string there, instead
    // of an index past the end.
    auto name = [&](size_t i) {
        return QString::fromStdString(i < reason.names.size() ? reason.names[i] : std::string());
    };
    switch (reason.kind) {
        case DeadSeamReason::Kind::paused:
            return localized(context,
                             "%1 has paused sharing — the pointer can't cross here until it resumes.",
                             name(0))
                .toStdString();
        // Both lengths are shown without decimals: an overlap of 12.4 reads as 12.
        case DeadSeamReason::Kind::overlapTooShort:
            return localized(context,
                             "These displays overlap by only %1 pt — need at least %2 pt for the pointer to "
                             "find the edge.",
                             QString::number(reason.overlap, 'f', 0),
                             QString::number(reason.requiredOverlap, 'f', 0))
                .toStdString();
        case DeadSeamReason::Kind::unpaired:
            return localized(context, "%1 and %2 aren't paired — the pointer can't cross here.", name(0),
                             name(1))
                .toStdString();
    }
    return std::string();
}

// Evaluates nothing: rows and texts stay empty until a pairing or sources are set, or refresh is
// called.
ArrangementEditorModel::ArrangementEditorModel(QObject* parent) : QObject(parent) {}

// Evaluates at once, so the getters hold real values before anyone can connect to the signals.
ArrangementEditorModel::ArrangementEditorModel(Sources sources, QObject* parent)
    : QObject(parent), sources_(std::move(sources)) {
    refresh();
}

ArrangementEditorModel::~ArrangementEditorModel() = default;

QObject* ArrangementEditorModel::pairing() const {
    return pairingObject_.data();
}

// Takes the shared pointer from the object itself. An object of another type, or a model that no
// shared_ptr owns, counts as null and clears the pairing.
void ArrangementEditorModel::setPairing(QObject* pairing) {
    auto* model = qobject_cast<PairingViewModel*>(pairing);
    setPairing(model ? model->weak_from_this().lock() : std::shared_ptr<PairingViewModel>());
}

void ArrangementEditorModel::setPairing(const std::shared_ptr<PairingViewModel>& pairing) {
    // Going from null to null also stops here, which keeps functions given through setSources in
    // place.
    if (pairing.get() == pairingObject_.data())
        return;
    // Without this, the former model's changes would go on triggering evaluations here.
    QObject::disconnect(pairingConnection_);
    pairingModel_ = pairing;
    pairingObject_ = pairing.get();
    if (pairing) {
        const std::weak_ptr<PairingViewModel> weak = pairing;
        // The three functions capture the model weakly, so the editor does not keep it alive. When
        // it is gone, the inputs are empty and commit and fix do nothing.
        sources_.inputs = [weak] {
            const auto model = weak.lock();
            return model ? gatherArrangementEditorInputs(*model) : ArrangementEditorModelInputs{};
        };
        sources_.commit = [weak](const ScreenID& screen, Point point) {
            if (const auto model = weak.lock())
                model->commitMeshSeat(screen, point);
        };
        sources_.fix = [weak] {
            if (const auto model = weak.lock())
                model->fixMeshLayoutForReachability();
        };
        pairingConnection_ = QObject::connect(pairing.get(), &PairingViewModel::publishedStateChanged, this,
                                              &ArrangementEditorModel::refresh);
    } else {
        sources_ = Sources{};
    }
    Q_EMIT pairingChanged();
    refresh();
}

// Replaces the functions only; pairing() and its connection stay as they are, and a later change
// of pairing replaces these functions again.
void ArrangementEditorModel::setSources(Sources sources) {
    sources_ = std::move(sources);
    refresh();
}

ArrangementEditorModelInputs ArrangementEditorModel::gather() const {
    return sources_.inputs ? sources_.inputs() : ArrangementEditorModelInputs{};
}

// The state takes in its own gathering first, because the evaluation that follows gathers again
// and builds the rows from the state's memory.
void ArrangementEditorModel::appeared() {
    state_.appeared(gather().editor);
    refresh();
}

// Everything is computed and stored before the content, row and mark signals go out, so a handler
// of one of them can read the others and get values of the same evaluation. The drag follows last,
// as its ghost seats depend on the new rows.
void ArrangementEditorModel::refresh() {
    const ArrangementEditorModelInputs gathered = gather();
    const ArrangementEditorInputs& in = gathered.editor;
    state_.evaluated(in);

    // Must come after evaluated(), which sees these inputs before the memory is used. The
    // namespace is spelled out because the plain name would find the member function screenRows()
    // here.
    auto rows = ferrovel::screenRows(in, state_.memory());
    auto marks = ArrangementEditorState::deadSeams(in, rows, localizedDeadSeamReason);

    // make_tuple copies the five values before they are overwritten; the std::tie below refers to
    // the new ones. A change in one or several of them gives a single contentChanged.
    const auto previous = std::make_tuple(trouble_, notices_, isolatedNames_, emptyText_, waitingText_);

    trouble_ = gathered.meshFixLayoutTrouble;
    notices_ = ArrangementEditorState::notices(in);
    isolatedNames_.clear();
    for (const std::string& name : ArrangementEditorState::isolatedNames(in, rows))
        isolatedNames_.append(QString::fromStdString(name));

    // Without a name lookup, as in default inputs, the machine ID is shown.
    std::vector<std::string> waitingNames;
    for (const std::string& peer : ArrangementEditorState::waitingPeers(in))
        waitingNames.push_back(in.displayName ? in.displayName(peer) : peer);
    waitingText_ = waitingNames.empty()
                       ? QString()
                       : localized(context, "Waiting for %1's displays…",
                                   QString::fromStdString(ArrangementEditorState::waitingList(waitingNames)));
    emptyText_.clear();
    // The waiting case reuses waitingText_, so that text has to be set before this point.
    if (const auto empty = ArrangementEditorState::emptyState(in, rows)) {
        switch (*empty) {
            case ArrangementEditorEmptyState::noPairedMacs:
                emptyText_ = localized(context, "Pair a Mac to arrange it here.");
                break;
            case ArrangementEditorEmptyState::unreachable:
                emptyText_ =
                    localized(context,
                              "Your other Macs aren't reachable right now — they'll appear here when "
                              "they're online.");
                break;
            case ArrangementEditorEmptyState::waiting:
                emptyText_ = waitingText_;
                break;
        }
    }
    const bool contentDiffers =
        std::tie(trouble_, notices_, isolatedNames_, emptyText_, waitingText_) != previous;

    // Compared before the move, which leaves the local rows unusable. The variant list is rebuilt
    // only on a difference, so an evaluation with equal rows neither converts them nor makes QML
    // rebuild its tiles.
    const bool rowsDiffer = rows != rows_;
    rows_ = std::move(rows);
    if (rowsDiffer)
        rowsVariant_ = rowsToVariant(rows_);
    const bool marksDiffer = marks != deadSeams_;
    deadSeams_ = std::move(marks);
    if (marksDiffer)
        deadSeamsVariant_ = marksToVariant(deadSeams_);

    if (contentDiffers)
        Q_EMIT contentChanged();
    if (rowsDiffer)
        Q_EMIT rowsChanged();
    if (marksDiffer)
        Q_EMIT deadSeamsChanged();
    updateDrag();
}

// Called after each evaluation and each callback without a commit. It stays silent unless the drag
// or the landing rects differ from those last announced; new rows alone can shift the rects in the
// middle of a drag.
void ArrangementEditorModel::updateDrag() {
    const std::vector<Rect> ghosts = state_.ghostSeats(rows_);
    if (state_.drag() == shownDrag_ && ghosts == shownGhostSeats_)
        return;
    shownDrag_ = state_.drag();
    shownGhostSeats_ = ghosts;
    ghostSeatsVariant_ = rectsToVariant(ghosts);
    Q_EMIT dragChanged();
}

void ArrangementEditorModel::carryOut(const ArrangementEditorOutcome& outcome) {
    if (outcome.trace)
        DebugTrace::log("arrange", *outcome.trace);
    if (outcome.commit) {
        // Has to precede the commit: the model may publish a change from within it, and that would
        // already run refresh and emit rowsChanged.
        Q_EMIT seatCommitted();
        if (sources_.commit)
            sources_.commit(outcome.commit->screenID, outcome.commit->point);
        // The commit's result is read back at once: an accepted seat publishes nothing of its own.
        refresh();
    } else {
        updateDrag();
    }
}

// Works on the rows of the last evaluation, so a pointer move gathers nothing. A drop or a nudge
// can move a seat and is decided on freshly gathered inputs instead.
void ArrangementEditorModel::dragScreen(const QString& id, QPointF translation) {
    carryOut(state_.dragScreen(id.toStdString(), Point{translation.x(), translation.y()}, rows_));
}

void ArrangementEditorModel::dragEndedScreen(const QString& id) {
    carryOut(state_.dropScreen(id.toStdString(), Point{}, true, gather().editor));
}

void ArrangementEditorModel::dragCancelledScreen(const QString& id) {
    carryOut(state_.cancelDrag(id.toStdString()));
}

void ArrangementEditorModel::nudgeScreen(const QString& id, QPointF delta) {
    carryOut(state_.nudgeScreen(id.toStdString(), Point{delta.x(), delta.y()}, gather().editor));
}

// Evaluates afterwards even without a fix function, so that the outcome of the fix reaches the
// stranded notice at once.
void ArrangementEditorModel::fix() {
    if (sources_.fix)
        sources_.fix();
    refresh();
}

// Gives the raw name, not a sentence; ReachabilityNotices::outcomeLine compares against these
// exact spellings, so both sides must change together.
QString ArrangementEditorModel::strandedTrouble() const {
    return trouble_ ? QString::fromLatin1(meshFixLayoutTroubleName(*trouble_)) : QString();
}

QString ArrangementEditorModel::splitSentence() const {
    return optionalText(notices_.splitSentence);
}

QString ArrangementEditorModel::hint() const {
    return optionalText(notices_.hint);
}

// Its property is CONSTANT, so QML gets no notice of a change in this text.
QString ArrangementEditorModel::seatRefusedMessage() {
    return localized(context,
                     "That spot overlaps another screen, so the layout was left as it was. Some screens are "
                     "hidden until the Mac they belong to describes them — try again in a moment, or drop it "
                     "somewhere clear.");
}

QString ArrangementEditorModel::mergeMessage() const {
    return notices_.mergedFrom ? localized(context, "Layout merged from %1 — please double-check.",
                                           QString::fromStdString(*notices_.mergedFrom))
                               : QString();
}

QString ArrangementEditorModel::helpText() {
    return localized(
        context,
        "Drag a screen to place its Mac on the shared layout — a Mac's own screens move together, "
        "arranged the way its Displays settings have them. Adjacent edges you can cross stay "
        "unmarked; a red edge means the pointer cannot cross there.");
}

QString ArrangementEditorModel::draggingScreenID() const {
    return state_.drag() ? QString::fromStdString(state_.drag()->screenID) : QString();
}

// A zero point can mean no drag or a drag that has not moved yet; draggingScreenID tells the two
// apart.
QPointF ArrangementEditorModel::dragTranslation() const {
    return state_.drag() ? QPointF(state_.drag()->translation.x, state_.drag()->translation.y) : QPointF();
}

}  // namespace ferrovel
