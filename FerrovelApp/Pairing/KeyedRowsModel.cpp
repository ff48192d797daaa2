#include "FerrovelApp/Pairing/KeyedRowsModel.h"

#include <QVariantMap>

namespace ferrovel {

namespace {

QVariant idOf(const QVariant& row) {
    return row.toMap().value(QStringLiteral("id"));
}

}  // namespace

void KeyedRowsModel::setRows(const QVariantList& rows) {
    bool sameIDs = rows.size() == rows_.size();
    for (qsizetype i = 0; sameIDs && i < rows.size(); ++i)
        sameIDs = idOf(rows[i]) == idOf(rows_[i]);
    if (!sameIDs) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
        return;
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i] == rows_[i])
            continue;
        rows_[i] = rows[i];
        const QModelIndex changed = index(static_cast<int>(i));
        Q_EMIT dataChanged(changed, changed, {rowRole});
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
