/*
 * Turns transfer rows into the strings and values that the rows view draws. Each text function
 * decides for itself whether its text applies and returns none otherwise; transferRowItem gathers
 * the results into one map, with empty strings for what is absent. Clipboard pulls take the same
 * path: pullRows first rewrites them as transfer rows under a prefixed key, and cancelPullRow
 * undoes that prefix when a cancel comes back. Nothing is stored between calls.
 */
#include "FerrovelApp/Transfers/TransferRowTexts.h"

#include <cmath>
#include <limits>

#include "FerrovelApp/Design/Localized.h"

namespace ferrovel {

namespace {
constexpr const char* context = "TransferRowsView";
// The data-size format takes a signed 64-bit number, so counts are held to this bound before they
// are cast.
constexpr uint64_t largestCount = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}  // namespace

QString transferTitle(const QString& name, int64_t fileCount) {
    if (fileCount < 2)
        return name;
    return localized(context, "%1 (%2 files)", name, QString::number(fileCount));
}

std::optional<QString> transferPercent(const TransferRow& row) {
    if (!row.state.isActive() || row.bytesTotal == 0)
        return std::nullopt;
    // Stays 100 when the done count has reached or passed the total.
    uint64_t percent = 100;
    // Rounds down, so 999 of 1000 shows 99% and 100% means that no byte is left. The product is
    // formed in 128 bits because a count above about 1.8e17 times 100 no longer fits in 64.
    if (row.bytesDone < row.bytesTotal)
        percent = static_cast<uint64_t>(static_cast<unsigned __int128>(row.bytesDone) * 100 / row.bytesTotal);
    return QString::number(percent) + QLatin1Char('%');
}

QString transferByteCount(uint64_t bytes, const QLocale& locale) {
    // Without the cap, a count of 2^63 or more would turn negative in the cast. One decimal is
    // asked for.
    return locale.formattedDataSize(static_cast<qint64>(std::min(bytes, largestCount)), 1,
                                    QLocale::DataSizeSIFormat);
}

std::optional<QString> transferByteText(const TransferRow& row, const QLocale& locale) {
    // The state is not looked at, so finished rows keep this text while their percent and rate
    // disappear.
    if (row.bytesTotal == 0)
        return std::nullopt;
    return localized(context, "%1 / %2", transferByteCount(row.bytesDone, locale),
                     transferByteCount(row.bytesTotal, locale));
}

std::optional<QString> transferRateText(const TransferRow& row, const QLocale& locale) {
    // Written as a negated comparison so that a rate that is not a number is turned away too.
    if (!row.state.isActive() || !(row.bytesPerSec >= 1.0))
        return std::nullopt;
    // 2^63 as a double: every double below it converts exactly into a signed 64-bit count.
    constexpr double limit = 9223372036854775808.0;
    const double whole = std::floor(row.bytesPerSec);
    // The bound is tested before the cast, since converting a double that does not fit the integer
    // type is undefined. A rate of 1999.9 becomes 1999.
    const uint64_t bytes = whole >= limit ? largestCount : static_cast<uint64_t>(whole);
    return localized(context, "%1/s", transferByteCount(bytes, locale));
}

TransferBadge transferBadge(const TransferRow& row) {
    using Kind = TransferRow::State::Kind;
    switch (row.state.kind) {
        case Kind::active:
            return {transferPercent(row), {}, {}};
        case Kind::done:
            return {std::nullopt, QStringLiteral("checkmark.circle.fill"), QStringLiteral("green")};
        case Kind::canceled:
            return {std::nullopt, QStringLiteral("slash.circle.fill"), QStringLiteral("orange")};
        case Kind::failed:
            // Leaves the switch for the return below, which also gives the function a result for
            // any value outside the enumerators.
            break;
    }
    return {std::nullopt, QStringLiteral("exclamationmark.circle.fill"), QStringLiteral("red")};
}

QVariantMap transferRowItem(const TransferRow& row, const QLocale& locale) {
    const TransferBadge badge = transferBadge(row);
    const std::optional<QString> bytes = transferByteText(row, locale);
    // A determinate row at 250 of 1000 bytes gets the fraction 0.25; with a total of 0 the
    // fraction is 0 and "determinate" is false.
    const std::optional<QString> rate = transferRateText(row, locale);
    // The bar's fraction, for a determinate bar only; done above total fills it.
    const double fraction = row.bytesTotal == 0 ? 0
                            : row.bytesDone >= row.bytesTotal
                                ? 1
                                : static_cast<double>(row.bytesDone) / static_cast<double>(row.bytesTotal);
    return {
        {"peerID", QString::fromStdString(row.id.peerID)},
        {"operationID", QString::number(row.id.operationID)},
        {"title", transferTitle(QString::fromStdString(row.name), row.fileCount)},
        {"up", row.direction == TransferRow::Direction::up},
        {"active", row.state.isActive()},
        {"determinate", row.bytesTotal > 0},
        {"fraction", fraction},
        {"percent", badge.percent.value_or(QString())},
        {"badgeSymbol", badge.symbol},
        {"badgeTone", badge.tone},
        {"byteText", bytes.value_or(QString())},
        {"rateText", rate.value_or(QString())},
    };
}

QVariantList transferRowItems(const std::vector<TransferRow>& rows, const QLocale& locale) {
    QVariantList items;
    items.reserve(static_cast<qsizetype>(rows.size()));
    for (const TransferRow& row : rows)
        items.push_back(transferRowItem(row, locale));
    return items;
}

std::vector<TransferRow> pullRows(const std::vector<PullTransferRow>& active) {
    std::vector<TransferRow> rows;
    rows.reserve(active.size());
    for (const PullTransferRow& pull : active) {
        TransferRow::State state = TransferRow::State::active();
        if (pull.state == PullTransferRow::State::done)
            state = TransferRow::State::done();
        else if (pull.state == PullTransferRow::State::failed)
            state = TransferRow::State::failed({});
        // A pull with id "7" gets the key "clipboard-pull:7" with operation 0. The file count of 1
        // makes the title the bare name, and the direction is always down.
        rows.push_back(TransferRow{{clipboardPullKeyPrefix + pull.id, 0},
                                   pull.name,
                                   1,
                                   TransferRow::Direction::down,
                                   pull.received,
                                   pull.total,
                                   state,
                                   pull.bytesPerSec});
    }
    return rows;
}

// True means that the key had the pull prefix, not that such a pull was listed: cancel runs the
// canceller in either case.
bool cancelPullRow(TransferProgressModel& progress, const PeerOperationKey& key) {
    const std::string_view prefix = clipboardPullKeyPrefix;
    if (!key.peerID.starts_with(prefix))
        return false;
    // Only the leading prefix is cut, so an id that itself contains the prefix text comes back
    // whole. substr makes a new string, which stays valid while cancel erases the row.
    progress.cancel(key.peerID.substr(prefix.size()));
    return true;
}

}  // namespace ferrovel
