#pragma once
#include <QLocale>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FerrovelApp/Transfers/TransferProgressModel.h"
#include "FerrovelApp/Transfers/TransferRow.h"

namespace ferrovel {

// The texts of one transfer row, as the rows view shows them. Byte counts are written in decimal
// units by the locale's data-size format.

// The name, or "name (n files)" from two files up.
QString transferTitle(const QString& name, int64_t fileCount);
// Active rows with a total only: the whole percent, capped at 100.
std::optional<QString> transferPercent(const TransferRow& row);
// With a total only: "done / total".
std::optional<QString> transferByteText(const TransferRow& row, const QLocale& locale = QLocale());
// Active rows moving at least a byte a second: the whole bytes per second, then "/s".
std::optional<QString> transferRateText(const TransferRow& row, const QLocale& locale = QLocale());
// A count above the largest signed 64-bit value is written as that value.
QString transferByteCount(uint64_t bytes, const QLocale& locale = QLocale());

// What ends the title line: the percent (or nothing) while active, a symbol once finished. A
// failure's reason is not shown.
struct TransferBadge {
    std::optional<QString> percent;
    QString symbol;  // "" while active
    QString tone;    // "green", "orange" or "red" with a symbol
    bool operator==(const TransferBadge&) const = default;
};
TransferBadge transferBadge(const TransferRow& row);

// The rows view's item for one row: its key (the operation number as decimal text), the texts and
// what is drawn.
QVariantMap transferRowItem(const TransferRow& row, const QLocale& locale = QLocale());
QVariantList transferRowItems(const std::vector<TransferRow>& rows, const QLocale& locale = QLocale());

// Clipboard pulls as transfer rows, in order, each under "clipboard-pull:" and the pull's id.
inline constexpr const char* clipboardPullKeyPrefix = "clipboard-pull:";
std::vector<TransferRow> pullRows(const std::vector<PullTransferRow>& active);
// A pull row's cancel: the first prefix stripped, that pull cancelled. Any other key is ignored
// (false).
bool cancelPullRow(TransferProgressModel& progress, const PeerOperationKey& key);

}  // namespace ferrovel
