#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace ferrovel {

// Draws one symbol of the table into its rectangle, in the frame that first shows it: the painting
// happens as the scene is synchronised, with nothing to wait for (a 2D canvas is drawn only once its
// context is ready, which a window's first showing can hold back). Symbol.qml draws with it.
class SymbolGlyph : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // Whether the table holds the name: false draws nothing.
    Q_PROPERTY(bool known READ known NOTIFY nameChanged)

public:
    explicit SymbolGlyph(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    bool known() const;

    void paint(QPainter* painter) override;

signals:
    void nameChanged();
    void colorChanged();

private:
    QString name_;
    QColor color_;
};

}  // namespace ferrovel
