#include "FerrovelApp/Pairing/KeyedRowsModel.h"

#include <QSet>
#include <QVariantMap>

namespace ferrovel {

namespace {

QVariant idOf(const QVariant& row) {
    return row.toMap().value(QStringLiteral("id"));
}

}  // namespace

void KeyedRowsModel::setRows(const QVariantList& rows) {
    const auto uniqueIDs = [](const QVariantList& list, QSet<QString>& ids) {
        for (const QVariant& row : list) {
            const QString id = idOf(row).toString();
            if (ids.contains(id))
                return false;
            ids.insert(id);
        }
        return true;
    };
    QSet<QString> kept, before;
    if (!uniqueIDs(rows, kept) || !uniqueIDs(rows_, before)) {
        // Rows that cannot be told apart by id are not matched up: the list starts afresh.
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    // The rows that went, from the end so that the indexes still to visit stay put.
    for (qsizetype i = rows_.size(); i-- > 0;) {
        if (kept.contains(idOf(rows_[i]).toString()))
            continue;
        beginRemoveRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
        rows_.removeAt(i);
        endRemoveRows();
    }
    // Then each place in turn: the row already there, one moved up from further down, or a new one.
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QString id = idOf(rows[i]).toString();
        if (i < rows_.size() && idOf(rows_[i]).toString() == id) {
            if (rows_[i] != rows[i]) {
                rows_[i] = rows[i];
                const QModelIndex changed = index(static_cast<int>(i));
                Q_EMIT dataChanged(changed, changed, {rowRole});
            }
            continue;
        }
        qsizetype from = -1;
        for (qsizetype j = i + 1; j < rows_.size() && from < 0; ++j)
            if (idOf(rows_[j]).toString() == id)
                from = j;
        if (from < 0) {
            beginInsertRows(QModelIndex(), static_cast<int>(i), static_cast<int>(i));
            rows_.insert(i, rows[i]);
            endInsertRows();
            continue;
        }
        beginMoveRows(QModelIndex(), static_cast<int>(from), static_cast<int>(from), QModelIndex(),
                      static_cast<int>(i));
        rows_.move(from, i);
        endMoveRows();
        if (rows_[i] != rows[i]) {
            rows_[i] = rows[i];
            const QModelIndex changed = index(static_cast<int>(i));
            Q_EMIT dataChanged(changed, changed, {rowRole});
        }
    }
}

int KeyedRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant KeyedRowsModel::data(const QModelIndex& index, int role) const {
    if (role != rowRole || !index.isValid() || index.row() >= rows_.size())
        return QVariant();
    return rows_[index.row()];
}

QHash<int, QByteArray> KeyedRowsModel::roleNames() const {
    return {{rowRole, "row"}};
}

}  // namespace ferrovel
