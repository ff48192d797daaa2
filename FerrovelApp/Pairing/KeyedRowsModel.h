#pragma once
#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QHash>
#include <QVariantList>

namespace ferrovel {

// A list of row records ({id, ...} maps) for a view's Repeater that keeps each row's delegate while
// its id stays in place: when the ids come in the same order only the changed rows are announced, so
// a row keeps its hover and other view state across updates. Any other change resets the list.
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
