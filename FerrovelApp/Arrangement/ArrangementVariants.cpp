/*
 * Converts rows, dead seam marks and rectangles to variant maps and lists and back. Each pair of
 * functions shares its key names, and a key missing on the way back reads as "", false or 0
 * without an error, so a renamed key must change on both sides. A rectangle's four numbers lie
 * flat among the other keys of a row or mark, which is why rectFromVariant can be given the whole
 * map.
 */
#include "FerrovelApp/Arrangement/ArrangementVariants.h"

#include <QString>

namespace ferrovel {
namespace {

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

// The reverse of the overload above; a missing key gives an empty string.
std::string text(const QVariantMap& map, const char* key) {
    return map.value(QLatin1String(key)).toString().toStdString();
}

// Follows QVariant's conversion, so the strings "false", "0" and "" count as false and other text
// as true.
bool flag(const QVariantMap& map, const char* key) {
    return map.value(QLatin1String(key)).toBool();
}

// Adds to the caller's map and overwrites x, y, width and height if they are already there.
void putRect(QVariantMap& map, const Rect& rect) {
    map.insert(QStringLiteral("x"), rect.minX());
    map.insert(QStringLiteral("y"), rect.minY());
    map.insert(QStringLiteral("width"), rect.width);
    map.insert(QStringLiteral("height"), rect.height);
}

}  // namespace

QRectF toQRectF(const Rect& rect) {
    return QRectF(rect.minX(), rect.minY(), rect.width, rect.height);
}

Rect toRect(const QRectF& rect) {
    return Rect(rect.x(), rect.y(), rect.width(), rect.height());
}

Rect rectFromVariant(const QVariant& value) {
    // A map takes the keyed path below whatever canConvert answers for it. A QRect converts as
    // well, so a QRect or QRectF of 10, 20, 300, 200 and a map with those four values give the
    // same Rect.
    if (value.canConvert<QRectF>() && value.typeId() != QMetaType::QVariantMap)
        return toRect(value.toRectF());
    // Anything that is not a map becomes an empty one here. Missing keys count as zero: a map with
    // only x = 5 gives the rectangle 5, 0, 0, 0.
    const QVariantMap map = value.toMap();
    return Rect(map.value(QStringLiteral("x")).toDouble(), map.value(QStringLiteral("y")).toDouble(),
                map.value(QStringLiteral("width")).toDouble(),
                map.value(QStringLiteral("height")).toDouble());
}

QVariantMap rowToVariant(const ArrangementScreenRow& row) {
    QVariantMap map;
    map.insert(QStringLiteral("id"), text(row.id));
    map.insert(QStringLiteral("machineID"), text(row.machineID));
    map.insert(QStringLiteral("machineName"), text(row.machineName));
    putRect(map, row.rect);
    map.insert(QStringLiteral("resolution"), text(row.resolution));
    map.insert(QStringLiteral("isLocal"), row.isLocal);
    map.insert(QStringLiteral("isBuiltIn"), row.isBuiltIn);
    map.insert(QStringLiteral("isOffline"), row.isOffline);
    map.insert(QStringLiteral("isDisplayAsleep"), row.isDisplayAsleep);
    map.insert(QStringLiteral("isPaused"), row.isPaused);
    return map;
}

// The screen identity has no key, so a row that went through a map comes back with the default
// one.
ArrangementScreenRow rowFromVariant(const QVariantMap& map) {
    ArrangementScreenRow row;
    row.id = text(map, "id");
    row.machineID = text(map, "machineID");
    row.machineName = text(map, "machineName");
    row.rect = rectFromVariant(map);
    row.resolution = text(map, "resolution");
    row.isLocal = flag(map, "isLocal");
    row.isBuiltIn = flag(map, "isBuiltIn");
    row.isOffline = flag(map, "isOffline");
    row.isDisplayAsleep = flag(map, "isDisplayAsleep");
    row.isPaused = flag(map, "isPaused");
    return row;
}

QVariantList rowsToVariant(const std::vector<ArrangementScreenRow>& rows) {
    QVariantList list;
    for (const auto& row : rows)
        list.append(rowToVariant(row));
    return list;
}

// An item that is not a map still yields a row, with empty texts, false flags and a zero
// rectangle, so positions match those in the list.
std::vector<ArrangementScreenRow> rowsFromVariant(const QVariantList& list) {
    std::vector<ArrangementScreenRow> rows;
    for (const QVariant& item : list)
        rows.push_back(rowFromVariant(item.toMap()));
    return rows;
}

QVariantMap markToVariant(const DeadSeamMark& mark) {
    QVariantMap map;
    map.insert(QStringLiteral("id"), text(mark.id));
    putRect(map, mark.edge);
    map.insert(QStringLiteral("reason"), text(mark.reason));
    return map;
}

DeadSeamMark markFromVariant(const QVariantMap& map) {
    DeadSeamMark mark;
    mark.id = text(map, "id");
    mark.edge = rectFromVariant(map);
    mark.reason = text(map, "reason");
    return mark;
}

QVariantList marksToVariant(const std::vector<DeadSeamMark>& marks) {
    QVariantList list;
    for (const auto& mark : marks)
        list.append(markToVariant(mark));
    return list;
}

// Keeps order and count in the same way as the rows.
std::vector<DeadSeamMark> marksFromVariant(const QVariantList& list) {
    std::vector<DeadSeamMark> marks;
    for (const QVariant& item : list)
        marks.push_back(markFromVariant(item.toMap()));
    return marks;
}

// These maps hold nothing but the four numbers, without an id; a rectangle is known only by its
// position in the list.
QVariantList rectsToVariant(const std::vector<Rect>& rects) {
    QVariantList list;
    for (const Rect& rect : rects) {
        QVariantMap map;
        putRect(map, rect);
        list.append(map);
    }
    return list;
}

// Hands over each item as it is, without toMap(), so that a list may mix QRectF values and maps.
std::vector<Rect> rectsFromVariant(const QVariantList& list) {
    std::vector<Rect> rects;
    for (const QVariant& item : list)
        rects.push_back(rectFromVariant(item));
    return rects;
}

}  // namespace ferrovel
