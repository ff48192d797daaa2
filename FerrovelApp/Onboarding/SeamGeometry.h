#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>

#include <array>
#include <vector>

namespace ferrovel {

// The drawing numbers of the welcome step's picture of two screens joined at a seam.
namespace SeamGeometry {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// Where a plate of `height` draws its faint text lines: y = 22, 32, 42 ... while below height - 8.
std::vector<double> plateTextLines(double height);

// The pointer arrow in a frame, scaled by s = the shorter side / 24: (5s, 3s), (19s, 11s),
// (13s, 12.6s), (10s, 19s), from the frame's top-left corner.
std::array<Point, 4> cursorPolygon(double width, double height);

// The left edges of the flow's dashes, one period (15) apart from -phase, while left of `width`.
std::vector<double> flowDashes(double width, double phase);
inline constexpr double flowDashWidth = 7;
inline constexpr double flowPeriod = 15;

// Where the pointer sits, from the picture's centre, and how bright the seam is: at rest over the
// left screen, moving over the right one.
struct HeroPose {
    Point cursorOffset;
    double beamOpacity = 0;
    bool operator==(const HeroPose&) const = default;
};
HeroPose heroPose(bool moving);

}  // namespace SeamGeometry

// The numbers as the picture's views read them.
class SeamShapes : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // The pointer's warm shadow: rgb(240, 90, 50) at 50 %.
    Q_PROPERTY(QColor cursorShadow READ cursorShadow CONSTANT)

public:
    using QObject::QObject;

    Q_INVOKABLE QVariantList plateTextLines(double height) const;
    // [{x, y} x 4].
    Q_INVOKABLE QVariantList cursorPolygon(double width, double height) const;
    Q_INVOKABLE QVariantList flowDashes(double width, double phase) const;
    // {x, y, beamOpacity}.
    Q_INVOKABLE QVariantMap heroPose(bool moving) const;

    static QColor cursorShadow() { return QColor(240, 90, 50, 128); }
};

}  // namespace ferrovel
