/*
 * Turns the editor's rows, dead-seam marks, drag and ghost seats into view-point rectangles that
 * QML can bind to. Every setter takes the same path: return if the value is unchanged, store it,
 * emit inputsChanged, then call relayout(), which rebuilds geometry_ and the three output lists
 * and emits layoutChanged. The arithmetic is left to ArrangementCanvasGeometry; the code here
 * converts between variants and core types. The gesture methods read the last geometry_ and rows_
 * and change nothing themselves.
 */
#include "FerrovelApp/Arrangement/ArrangementCanvasModel.h"

#include <QVariantMap>

#include <algorithm>

#include "FerrovelApp/Arrangement/ArrangementVariants.h"
#include "FerrovelApp/Design/Localized.h"
#include "platform/CoreGraphics/InputEvent.h"

namespace ferrovel {
namespace {

const char* dotName(ArrangementDotRole role) {
    switch (role) {
        case ArrangementDotRole::ink3:
            return "ink3";
        case ArrangementDotRole::amber:
            return "amber";
        case ArrangementDotRole::brand:
            return "brand";
    }
    // Catches a value that no case names. With no default in the switch, a compiler can still warn
    // when a new role is left out.
    return "ink3";
}

ArrangementCanvasKey canvasKey(int key) {
    switch (key) {
        case Qt::Key_Left:
            return ArrangementCanvasKey::leftArrow;
        case Qt::Key_Right:
            return ArrangementCanvasKey::rightArrow;
        case Qt::Key_Up:
            return ArrangementCanvasKey::upArrow;
        case Qt::Key_Down:
            return ArrangementCanvasKey::downArrow;
        default:
            return ArrangementCanvasKey::other;
    }
}

QVariantMap rectMap(const Rect& rect) {
    return QVariantMap{{QStringLiteral("x"), rect.minX()},
                       {QStringLiteral("y"), rect.minY()},
                       {QStringLiteral("width"), rect.width},
                       {QStringLiteral("height"), rect.height}};
}

}  // namespace

// Lays out once with no rows and a zero size, so geometry_ and the lists are consistent before the
// first binding arrives.
ArrangementCanvasModel::ArrangementCanvasModel(QObject* parent) : QObject(parent) {
    relayout();
}

// The variant list is kept beside the converted rows: it serves the getter and makes the unchanged
// check possible. inputsChanged goes out before the relayout, so a handler that reads tiles at
// that point still sees the previous layout.
void ArrangementCanvasModel::setRows(const QVariantList& rows) {
    if (rows == rowsVariant_)
        return;
    rowsVariant_ = rows;
    rows_ = rowsFromVariant(rows);
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::setDeadSeams(const QVariantList& marks) {
    if (marks == marksVariant_)
        return;
    marksVariant_ = marks;
    seamMarks_ = marksFromVariant(marks);
    Q_EMIT inputsChanged();
    relayout();
}

QString ArrangementCanvasModel::draggingScreenID() const {
    return dragging_ ? QString::fromStdString(*dragging_) : QString();
}

void ArrangementCanvasModel::setDraggingScreenID(const QString& id) {
    std::optional<std::string> value;
    // The empty string stands for no drag and becomes nullopt, so setting "" twice in a row does
    // nothing the second time.
    if (!id.isEmpty())
        value = id.toStdString();
    if (value == dragging_)
        return;
    dragging_ = std::move(value);
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::setDragTranslation(QPointF translation) {
    const Point value{translation.x(), translation.y()};
    if (value == dragTranslation_)
        return;
    dragTranslation_ = value;
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::setGhostSeats(const QVariantList& seats) {
    if (seats == ghostSeatsVariant_)
        return;
    ghostSeatsVariant_ = seats;
    ghostSeats_ = rectsFromVariant(seats);
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::setCanvasWidth(qreal width) {
    if (width == width_)
        return;
    width_ = width;
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::setCanvasHeight(qreal height) {
    if (height == height_)
        return;
    height_ = height;
    Q_EMIT inputsChanged();
    relayout();
}

void ArrangementCanvasModel::relayout() {
    // The freeze has to see the current drag and rows before the geometry is made, because the fit
    // below uses the bounds it returns. In the other order a drag's first layout would be fitted
    // with the state from before it.
    freeze_.observe(dragging_, rows_);
    geometry_ = ArrangementCanvasGeometry::make(rows_, width_, height_, freeze_.frozenBounds());

    tiles_.clear();
    const auto drawn = ArrangementCanvasGeometry::tiles(rows_, dragging_, dragTranslation_);
    // Row i and drawn[i] describe the same screen, so they are paired by index; the second bound
    // keeps the loop inside both vectors.
    for (size_t i = 0; i < rows_.size() && i < drawn.size(); ++i) {
        const ArrangementScreenRow& row = rows_[i];
        const Rect tile = ArrangementCanvasGeometry::tileRect(geometry_.mapped(drawn[i].displayedRect));
        // The copy uses the row's own rectangle without the drag offset, so it stays where the
        // tile came from while the tile above follows displayedRect.
        const Rect copy = ArrangementCanvasGeometry::tileRect(geometry_.mapped(row.rect));
        QVariantMap map = rectMap(tile);
        map.insert(QStringLiteral("id"), QString::fromStdString(row.id));
        map.insert(QStringLiteral("copyX"), copy.minX());
        map.insert(QStringLiteral("copyY"), copy.minY());
        map.insert(QStringLiteral("isMoved"), drawn[i].isMoved);
        map.insert(QStringLiteral("opacity"), drawn[i].opacity);
        map.insert(QStringLiteral("dot"),
                   QString::fromLatin1(dotName(ArrangementCanvasGeometry::dotRole(row))));
        map.insert(QStringLiteral("accessibilityValue"),
                   localized("ArrangementCanvas", ArrangementCanvasGeometry::accessibilityValueKey(row)));
        map.insert(QStringLiteral("machineName"), QString::fromStdString(row.machineName));
        map.insert(QStringLiteral("resolution"), QString::fromStdString(row.resolution));
        map.insert(QStringLiteral("isLocal"), row.isLocal);
        map.insert(QStringLiteral("isBuiltIn"), row.isBuiltIn);
        map.insert(QStringLiteral("isOffline"), row.isOffline);
        map.insert(QStringLiteral("isPaused"), row.isPaused);
        tiles_.append(map);
    }

    ghosts_.clear();
    for (const Rect& seat : ghostSeats_)
        ghosts_.append(rectMap(ArrangementCanvasGeometry::tileRect(geometry_.mapped(seat))));

    marks_.clear();
    for (const DeadSeamMark& mark : seamMarks_) {
        QVariantMap map = rectMap(ArrangementCanvasGeometry::markRect(geometry_.mapped(mark.edge)));
        map.insert(QStringLiteral("id"), QString::fromStdString(mark.id));
        marks_.append(map);
    }
    // Sent once, after the geometry and all three lists are rebuilt, so a handler never sees new
    // tiles beside old ghosts or marks.
    Q_EMIT layoutChanged();
}

bool ArrangementCanvasModel::beginsDrag(qreal dx, qreal dy) const {
    return ArrangementCanvasGeometry::beginsDrag(Point{dx, dy});
}

// Uses the geometry of the latest relayout, so the same pointer distance gives a different result
// once the scale has changed.
QPointF ArrangementCanvasModel::translation(qreal dx, qreal dy) const {
    const Point t = geometry_.dragTranslation(Point{dx, dy});
    return QPointF(t.x, t.y);
}

QVariant ArrangementCanvasModel::nudgeDelta(const QString& id, int key, int modifiers) const {
    const std::string wanted = id.toStdString();
    const auto row = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.id == wanted; });
    if (row == rows_.end())
        return QVariant();
    // Only Shift is passed on; Control, Alt and the other Qt modifiers are dropped here and cannot
    // affect the step.
    const uint64_t flags = (modifiers & Qt::ShiftModifier) ? platform::InputEventFlags::shift : 0;
    const auto delta = ArrangementCanvasGeometry::nudgeDelta(*row, canvasKey(key), flags);
    return delta ? QVariant(QPointF(delta->x, delta->y)) : QVariant();
}

}  // namespace ferrovel
