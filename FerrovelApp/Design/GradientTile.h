#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>

namespace ferrovel {

// A rounded tile filled with a two-colour gradient, painted as the scene is synchronised, so the
// frame that first shows it draws it: linear from the top-left corner to the bottom-right one (a
// Mac's avatar), or radial from `centre` out to `spread` (the mark's tile).
class GradientTile : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor startColor READ startColor WRITE setStartColor NOTIFY lookChanged)
    Q_PROPERTY(QColor endColor READ endColor WRITE setEndColor NOTIFY lookChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY lookChanged)
    Q_PROPERTY(bool radial READ radial WRITE setRadial NOTIFY lookChanged)
    Q_PROPERTY(QPointF centre READ centre WRITE setCentre NOTIFY lookChanged)
    Q_PROPERTY(qreal spread READ spread WRITE setSpread NOTIFY lookChanged)

public:
    explicit GradientTile(QQuickItem* parent = nullptr);

    QColor startColor() const { return start_; }
    void setStartColor(const QColor& colour);
    QColor endColor() const { return end_; }
    void setEndColor(const QColor& colour);
    qreal radius() const { return radius_; }
    void setRadius(qreal radius);
    bool radial() const { return radial_; }
    void setRadial(bool radial);
    QPointF centre() const { return centre_; }
    void setCentre(const QPointF& centre);
    qreal spread() const { return spread_; }
    void setSpread(qreal spread);

    void paint(QPainter* painter) override;

signals:
    void lookChanged();

private:
    template <typename T>
    void change(T& member, const T& value);

    QColor start_;
    QColor end_;
    qreal radius_ = 0;
    bool radial_ = false;
    QPointF centre_;
    qreal spread_ = 0;
};

}  // namespace ferrovel
