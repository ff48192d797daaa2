#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QVariantMap>

#include <array>

namespace ferrovel {

// One ring of the arrival ripple: a circle stroked around the pointer that grows and fades.
struct RippleRing {
    const char* name;
    double lineWidth;
    double extraRadius;  // added to the radius it grows from and to
    double peakOpacity;
    double delaySeconds;  // after the ripple starts
    bool mask;            // drawn in the backdrop's fill rather than white
    double stillRadius;   // with reduced motion: a ring that does not move
    double stillOpacity;
};

// Where a ring is at one moment.
struct RingFrame {
    double radius = 0;
    double opacity = 0;
    bool operator==(const RingFrame&) const = default;
};

// The arrival ripple's geometry, in the 152-point square around the pointer: three rings growing
// from radius 11 + e to 62 + e over 0.55 s on the curve (0.2, 0.8, 0.3, 1.0), their opacity through
// 0, peak, peak, 0 at 0, 0.1, 0.45 and 1 of that time.
class RippleRings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int count READ count CONSTANT)
    Q_PROPERTY(double side READ side CONSTANT)
    Q_PROPERTY(double seconds READ seconds CONSTANT)

public:
    static constexpr double panelSide = 152;
    static constexpr double centre = 76;
    static constexpr double startRadius = 11;
    static constexpr double endRadius = 62;
    static constexpr double growSeconds = 0.55;
    // The whole ripple, the last ring's delay included.
    static constexpr double rippleSeconds = 0.65;
    static const std::array<RippleRing, 3>& rings();

    // A ring `seconds` into the ripple (before its delay: its first frame; after its end: gone).
    // With reduced motion the ring stands still at its still values.
    static RingFrame frame(const RippleRing& ring, double seconds, bool reduceMotion);

    explicit RippleRings(QObject* parent = nullptr) : QObject(parent) {}
    int count() const { return static_cast<int>(rings().size()); }
    double side() const { return panelSide; }
    double seconds() const { return rippleSeconds; }
    // The colour a ring is stroked with: white, and for the mask ring the backdrop frosted (no blur
    // behind windows here: a pale fill).
    static QColor strokeColor(const RippleRing& ring);
    // For a view: name, lineWidth, mask, color, radius and opacity of ring `index` at that moment.
    Q_INVOKABLE QVariantMap ring(int index, double seconds, bool reduceMotion) const;
};

}  // namespace ferrovel
