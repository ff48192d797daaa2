#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "FerrovelApp/Arrangement/ArrangementEditorInputsGathering.h"
#include "FerrovelCore/ArrangementEditor/ArrangementEditorState.h"

namespace ferrovel {

class PairingViewModel;

// A dead seam's reason in the application's string table.
std::string localizedDeadSeamReason(const DeadSeamReason& reason);

// The "Arrange displays" editor: gathers its inputs from the app model, keeps the drag and the size
// memory for as long as it lives, formats the texts and turns the canvas's callbacks into seat commits.
// Made over an app model (held weakly; every published change re-gathers) or, in tests and pictures,
// over sources of its own. Lives on the GUI thread.
class ArrangementEditorModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    // The app model the editor reads; null: the sources given in C++.
    Q_PROPERTY(QObject* pairing READ pairing WRITE setPairing NOTIFY pairingChanged)

    Q_PROPERTY(bool showsStranded READ showsStranded NOTIFY contentChanged)
    // The last fix's trouble as its raw text ("stillStranded", "nothingToDock", "refused"); "" for none.
    Q_PROPERTY(QString strandedTrouble READ strandedTrouble NOTIFY contentChanged)
    Q_PROPERTY(QStringList isolatedNames READ isolatedNames NOTIFY contentChanged)
    // "" when the plane is in one piece, or without a manager.
    Q_PROPERTY(QString splitSentence READ splitSentence NOTIFY contentChanged)
    Q_PROPERTY(QString hint READ hint NOTIFY contentChanged)
    // The tiles (see ArrangementVariants.h); empty: the empty text stands in the canvas's place.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY contentChanged)
    // "" without waiting Macs.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY contentChanged)
    // The marks the canvas draws, each with the reason listed under it.
    Q_PROPERTY(QVariantList deadSeams READ deadSeams NOTIFY deadSeamsChanged)
    Q_PROPERTY(bool showsSeatRefused READ showsSeatRefused NOTIFY contentChanged)
    Q_PROPERTY(QString seatRefusedMessage READ seatRefusedMessage CONSTANT)
    // "" unless this launch merged a layout from another editor.
    Q_PROPERTY(QString mergeMessage READ mergeMessage NOTIFY contentChanged)
    Q_PROPERTY(QString helpText READ helpText CONSTANT)
    // The drag: the dragged row's id ("" for none), its translation in layout points and the landing
    // rects of its Mac's screens.
    Q_PROPERTY(QString draggingScreenID READ draggingScreenID NOTIFY dragChanged)
    Q_PROPERTY(QPointF dragTranslation READ dragTranslation NOTIFY dragChanged)
    Q_PROPERTY(QVariantList ghostSeats READ ghostSeats NOTIFY dragChanged)

public:
    // What the editor reads and does when it is not made over an app model.
    struct Sources {
        std::function<ArrangementEditorModelInputs()> inputs;
        std::function<void(const ScreenID& screen, Point point)> commit;
        std::function<void()> fix;
    };

    explicit ArrangementEditorModel(QObject* parent = nullptr);
    ArrangementEditorModel(Sources sources, QObject* parent = nullptr);
    ~ArrangementEditorModel() override;

    QObject* pairing() const;
    void setPairing(QObject* pairing);
    void setPairing(const std::shared_ptr<PairingViewModel>& pairing);
    void setSources(Sources sources);

    // One evaluation: the inputs gathered afresh, the refresh hooks run, every shown value updated.
    Q_INVOKABLE void refresh();
    // The editor appeared: the memory takes what is seen now.
    Q_INVOKABLE void appeared();

    // The canvas's callbacks.
    Q_INVOKABLE void dragScreen(const QString& id, QPointF translation);
    Q_INVOKABLE void dragEndedScreen(const QString& id);
    Q_INVOKABLE void dragCancelledScreen(const QString& id);
    Q_INVOKABLE void nudgeScreen(const QString& id, QPointF delta);
    // The stranded notice's "Fix layout".
    Q_INVOKABLE void fix();

    bool showsStranded() const { return notices_.showsStranded; }
    QString strandedTrouble() const;
    QStringList isolatedNames() const { return isolatedNames_; }
    QString splitSentence() const;
    QString hint() const;
    QVariantList rows() const { return rowsVariant_; }
    QString emptyText() const { return emptyText_; }
    QString waitingText() const { return waitingText_; }
    QVariantList deadSeams() const { return deadSeamsVariant_; }
    bool showsSeatRefused() const { return notices_.showsSeatRefused; }
    static QString seatRefusedMessage();
    QString mergeMessage() const;
    static QString helpText();
    QString draggingScreenID() const;
    QPointF dragTranslation() const;
    QVariantList ghostSeats() const { return ghostSeatsVariant_; }

    // The rows and marks of the last evaluation.
    const std::vector<ArrangementScreenRow>& screenRows() const { return rows_; }
    const std::vector<DeadSeamMark>& deadSeamMarks() const { return deadSeams_; }
    const ArrangementEditorState& state() const { return state_; }

Q_SIGNALS:
    void pairingChanged();
    void contentChanged();
    void rowsChanged();
    void deadSeamsChanged();
    void dragChanged();
    // Just before a seat is committed: the rows change that follows is the commit's.
    void seatCommitted();

private:
    ArrangementEditorModelInputs gather() const;
    // Traces and commits what a callback decided; a commit is followed by an evaluation.
    void carryOut(const ArrangementEditorOutcome& outcome);
    void updateDrag();

    Sources sources_;
    std::weak_ptr<PairingViewModel> pairingModel_;
    QPointer<QObject> pairingObject_;
    QMetaObject::Connection pairingConnection_;

    ArrangementEditorState state_;
    std::optional<MeshFixLayoutTrouble> trouble_;
    ArrangementEditorNotices notices_;
    std::vector<ArrangementScreenRow> rows_;
    std::vector<DeadSeamMark> deadSeams_;
    QStringList isolatedNames_;
    QString emptyText_;
    QString waitingText_;
    QVariantList rowsVariant_;
    QVariantList deadSeamsVariant_;
    QVariantList ghostSeatsVariant_;
    // The drag and ghost seats as last announced.
    std::optional<ArrangementEditorDrag> shownDrag_;
    std::vector<Rect> shownGhostSeats_;
};

}  // namespace ferrovel
