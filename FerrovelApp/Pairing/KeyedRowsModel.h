#pragma once
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QVariantList>

namespace ferrovel {

// A list of row records ({id, ...} maps) for a view's Repeater that keeps each row's delegate while
// its id stays listed: rows that went are removed, new ones inserted, a row whose place changed is
// moved, and only the changed rows are announced, so a row keeps its hover, a press under way and
// other view state while other rows come and go. Lists whose ids repeat are reset instead.
class KeyedRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("A section model owns its row lists")

public:
    enum Role { rowRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    void setRows(const QVariantList& rows);
    const QVariantList& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    QVariantList rows_;
};

}  // namespace ferrovel
