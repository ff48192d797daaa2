#pragma once
// The arrangement editor's values as QML reads them, and back: the editor model hands its rows and
// marks to the canvas through QML, and fixtures write them as JSON.
#include <QRectF>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <vector>

#include "FerrovelCore/ArrangementEditor/ArrangementScreenRow.h"
#include "FerrovelCore/Geometry/Rect.h"

namespace ferrovel {

QRectF toQRectF(const Rect& rect);
Rect toRect(const QRectF& rect);
// A rectangle from a QRectF or a map of x, y, width and height; the zero rectangle otherwise.
Rect rectFromVariant(const QVariant& value);

// {id, machineID, machineName, x, y, width, height, resolution, isLocal, isBuiltIn, isOffline,
// isDisplayAsleep, isPaused}; the screen identity is not drawn and stays out.
QVariantMap rowToVariant(const ArrangementScreenRow& row);
ArrangementScreenRow rowFromVariant(const QVariantMap& map);
QVariantList rowsToVariant(const std::vector<ArrangementScreenRow>& rows);
std::vector<ArrangementScreenRow> rowsFromVariant(const QVariantList& list);

// {id, x, y, width, height, reason}.
QVariantMap markToVariant(const DeadSeamMark& mark);
DeadSeamMark markFromVariant(const QVariantMap& map);
QVariantList marksToVariant(const std::vector<DeadSeamMark>& marks);
std::vector<DeadSeamMark> marksFromVariant(const QVariantList& list);

QVariantList rectsToVariant(const std::vector<Rect>& rects);
std::vector<Rect> rectsFromVariant(const QVariantList& list);

}  // namespace ferrovel
