#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>

namespace ferrovel {

// The notch outline as a view item: filled, and stroked when a stroke width is given, as one group.
class NotchShapeItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(double topRadius MEMBER topRadius_ NOTIFY shapeChanged)
    Q_PROPERTY(double bottomRadius MEMBER bottomRadius_ NOTIFY shapeChanged)
    Q_PROPERTY(QColor fillColor MEMBER fillColor_ NOTIFY shapeChanged)
    Q_PROPERTY(QColor strokeColor MEMBER strokeColor_ NOTIFY shapeChanged)
    Q_PROPERTY(double strokeWidth MEMBER strokeWidth_ NOTIFY shapeChanged)

public:
    explicit NotchShapeItem(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

Q_SIGNALS:
    void shapeChanged();

private:
    double topRadius_ = 0;
    double bottomRadius_ = 0;
    QColor fillColor_ = Qt::black;
    QColor strokeColor_ = Qt::transparent;
    double strokeWidth_ = 0;
};

}  // namespace ferrovel
