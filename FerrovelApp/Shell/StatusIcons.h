#pragma once
#include <map>
#include <string>
#include <utility>

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>

namespace ferrovel {

// The status item's three icons, by state: no Mac connected, one connected, input being shared.
namespace StatusIconName {
inline constexpr const char* disconnected = "FerrovelStatusDisconnectedTemplate";
inline constexpr const char* connected = "FerrovelStatusConnectedTemplate";
inline constexpr const char* active = "FerrovelStatusActiveTemplate";
}  // namespace StatusIconName

// The padlock badge laid out on an icon of the given size, in points, y growing downward: it sits in
// the lower right corner, over a cleared circle.
struct LockBadgeGeometry {
    QRectF cutout;
    QRectF body;
    double bodyCornerRadius = 0;
    QPointF shackleCenter;
    double shackleRadius = 0;
    double lineWidth = 0;

    static LockBadgeGeometry forSize(double width, double height);
};

// The icons, 24 points square, drawn as template shapes in one colour on a clear background.
namespace StatusIcons {
inline constexpr int side = 24;

// The named icon; a null image for a name that has none.
QImage baseImage(const std::string& name, const QColor& colour);
// Clears the badge's circle and draws the padlock onto an icon.
void drawLockBadge(QImage& image, const QColor& colour, const LockBadgeGeometry& geometry);
}  // namespace StatusIcons

// The padlocked icons, drawn once per name and colour and kept for the life of the process. Used on
// the GUI thread.
class LockedStatusIconCache {
public:
    const QImage& image(const std::string& name, const QColor& colour);
    size_t size() const { return images_.size(); }

private:
    std::map<std::pair<std::string, QRgb>, QImage> images_;
};

namespace StatusIcons {
// The same icon's name in the program's icon theme ("ferrovel-connected-locked-symbolic"), for trays
// that take icons by name and recolour symbolic ones; empty for a name without artwork.
std::string themedName(const std::string& name, bool pointerLocked);
// The icon for the item: the named one, with the padlock badge (from the cache) when the pointer is
// locked. A name without an icon gives a filled circle, never the badge.
QImage statusImage(const std::string& name, bool pointerLocked, const QColor& colour,
                   LockedStatusIconCache& cache);
}  // namespace StatusIcons

}  // namespace ferrovel
