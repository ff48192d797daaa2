#pragma once
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <optional>
#include <string>
#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementCanvasGeometry.h"

namespace ferrovel {

// The arrangement canvas's drawing numbers: what the editor gives it (rows, marks, the drag and its
// ghost seats, in layout points) laid out for the canvas's size, with the fit bounds frozen while a
// drag is under way, and its gestures turned back into layout points. The view only binds.
class ArrangementCanvasModel : public QObject {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(QVariantList rows READ rows WRITE setRows NOTIFY inputsChanged)
    Q_PROPERTY(QVariantList deadSeams READ deadSeams WRITE setDeadSeams NOTIFY inputsChanged)
    // "" for no drag.
    Q_PROPERTY(QString draggingScreenID READ draggingScreenID WRITE setDraggingScreenID NOTIFY inputsChanged)
    Q_PROPERTY(QPointF dragTranslation READ dragTranslation WRITE setDragTranslation NOTIFY inputsChanged)
    Q_PROPERTY(QVariantList ghostSeats READ ghostSeats WRITE setGhostSeats NOTIFY inputsChanged)
    Q_PROPERTY(qreal canvasWidth READ canvasWidth WRITE setCanvasWidth NOTIFY inputsChanged)
    Q_PROPERTY(qreal canvasHeight READ canvasHeight WRITE setCanvasHeight NOTIFY inputsChanged)

    // View points, from the canvas's top-left corner.
    Q_PROPERTY(qreal scale READ scale NOTIFY layoutChanged)
    // One per row, in row order: {id, x, y, width, height (the tile), copyX, copyY (the copy left where
    // a moved tile was), isMoved, opacity, dot ("ink3", "amber" or "brand"), accessibilityValue,
    // machineName, resolution, isLocal, isBuiltIn, isOffline, isPaused}.
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY layoutChanged)
    Q_PROPERTY(int tileCount READ tileCount NOTIFY layoutChanged)
    // {x, y, width, height} per ghost seat.
    Q_PROPERTY(QVariantList ghosts READ ghosts NOTIFY layoutChanged)
    Q_PROPERTY(int ghostCount READ ghostCount NOTIFY layoutChanged)
    // {id, x, y, width, height} per dead-seam mark.
    Q_PROPERTY(QVariantList marks READ marks NOTIFY layoutChanged)

public:
    explicit ArrangementCanvasModel(QObject* parent = nullptr);

    QVariantList rows() const { return rowsVariant_; }
    void setRows(const QVariantList& rows);
    QVariantList deadSeams() const { return marksVariant_; }
    void setDeadSeams(const QVariantList& marks);
    QString draggingScreenID() const;
    void setDraggingScreenID(const QString& id);
    QPointF dragTranslation() const { return QPointF(dragTranslation_.x, dragTranslation_.y); }
    void setDragTranslation(QPointF translation);
    QVariantList ghostSeats() const { return ghostSeatsVariant_; }
    void setGhostSeats(const QVariantList& seats);
    qreal canvasWidth() const { return width_; }
    void setCanvasWidth(qreal width);
    qreal canvasHeight() const { return height_; }
    void setCanvasHeight(qreal height);

    qreal scale() const { return geometry_.scale; }
    QVariantList tiles() const { return tiles_; }
    int tileCount() const { return static_cast<int>(tiles_.size()); }
    QVariantList ghosts() const { return ghosts_; }
    int ghostCount() const { return static_cast<int>(ghosts_.size()); }
    QVariantList marks() const { return marks_; }
    const ArrangementCanvasGeometry& geometry() const { return geometry_; }

    // Whether the pointer's displacement since the press (view points) makes a drag.
    Q_INVOKABLE bool beginsDrag(qreal dx, qreal dy) const;
    // That displacement in layout points.
    Q_INVOKABLE QPointF translation(qreal dx, qreal dy) const;
    // The step a key (Qt::Key) with the modifiers (Qt::KeyboardModifiers) moves that tile's Mac; null
    // for another key, an offline tile or no such tile.
    Q_INVOKABLE QVariant nudgeDelta(const QString& id, int key, int modifiers) const;

Q_SIGNALS:
    void inputsChanged();
    void layoutChanged();

private:
    void relayout();

    QVariantList rowsVariant_;
    QVariantList marksVariant_;
    QVariantList ghostSeatsVariant_;
    std::vector<ArrangementScreenRow> rows_;
    std::vector<DeadSeamMark> seamMarks_;
    std::vector<Rect> ghostSeats_;
    std::optional<std::string> dragging_;
    Point dragTranslation_;
    qreal width_ = 0;
    qreal height_ = 0;

    ArrangementCanvasFitFreeze freeze_;
    ArrangementCanvasGeometry geometry_;
    QVariantList tiles_;
    QVariantList ghosts_;
    QVariantList marks_;
};

}  // namespace ferrovel
