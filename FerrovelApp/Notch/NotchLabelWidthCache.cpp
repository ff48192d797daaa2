#include "FerrovelApp/Notch/NotchLabelWidthCache.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QString>

#include <cmath>
#include <utility>

#include "FerrovelApp/Design/Type.h"

namespace ferrovel {

NotchLabelWidthCache::NotchLabelWidthCache(Measure measure) : measure_(std::move(measure)) {}

NotchLabelWidthCache::Measure NotchLabelWidthCache::systemFontMeasure() {
    // Type's font at one point, then resized per label: the same family, weight and hinting as the views'.
    const QFont base = Type().font(1);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return [base, dpi](const std::string& label, double size) {
        QFont font = base;
        font.setPointSizeF(Type::pointSizeFor(size, dpi));
        return QFontMetricsF(font).horizontalAdvance(QString::fromStdString(label));
    };
}

size_t NotchLabelWidthCache::KeyHash::operator()(const Key& key) const noexcept {
    size_t seed = std::hash<std::string>{}(key.label);
    seed ^= std::hash<double>{}(key.size) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
    return seed;
}

double NotchLabelWidthCache::width(const std::string& label, double size) {
    Key key{label, size == 0 ? 0.0 : size};
    {
        std::lock_guard guard(lock_);
        if (const auto found = widths_.find(key); found != widths_.end())
            return found->second;
    }
    // Measured outside the lock: a second thread asking for the same label measures it too and stores
    // the same width.
    const double measured = measure_ ? measure_(label, key.size) : 0;
    const double width = std::isfinite(measured) && measured > 0 ? std::ceil(measured) : 0;
    std::lock_guard guard(lock_);
    if (widths_.size() >= capacity && !widths_.contains(key))
        widths_.clear();
    widths_.insert_or_assign(std::move(key), width);
    return width;
}

size_t NotchLabelWidthCache::count() const {
    std::lock_guard guard(lock_);
    return widths_.size();
}

}  // namespace ferrovel
