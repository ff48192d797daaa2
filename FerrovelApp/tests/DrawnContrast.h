#pragma once
// How the texts of a rendered view read: each visible text's colour, at its opacity, against the
// ground its own rectangle shows most, as a contrast ratio.
#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <algorithm>
#include <string>
#include <vector>

#include "FerrovelApp/Design/Contrast.h"
#include "FerrovelApp/Harness/ViewHarness.h"
#include "FerrovelApp/tests/ViewTestSupport.h"

namespace ferrovel::viewtest {

// `colour` at its own alpha times `opacity`, over the opaque `ground`.
inline QColor over(const QColor& colour, double opacity, const QColor& ground) {
    const double a = colour.alphaF() * opacity;
    return QColor::fromRgbF(static_cast<float>(colour.redF() * a + ground.redF() * (1 - a)),
                            static_cast<float>(colour.greenF() * a + ground.greenF() * (1 - a)),
                            static_cast<float>(colour.blueF() * a + ground.blueF() * (1 - a)));
}

// A text as drawn: its colour and opacity over the ground most of its rectangle shows, and the ratio
// it wants (3:1 for large text, 4.5:1 otherwise). Texts of disabled controls are left out.
struct DrawnText {
    QString text;
    double ratio = 0;
    double wanted = 4.5;
};

// The texts under `root` as `image` (the grab of their window, at one pixel a point) shows them.
inline std::vector<DrawnText> drawnTexts(const QImage& grabbed, QQuickItem* root) {
    const QImage image = grabbed.convertToFormat(QImage::Format_RGB32);
    const QRectF window(QPointF(0, 0), image.size());
    std::vector<DrawnText> drawn;
    for (QQuickItem* item : descendants(root)) {
        if (qstrcmp(item->metaObject()->className(), "QQuickText") != 0 || !item->isVisible() ||
            !item->isEnabled())  // a control that is off need not read (it says so by fading)
            continue;
        const QString text = item->property("text").toString().trimmed();
        double opacity = 1;
        for (const QQuickItem* up = item; up; up = up->parentItem())
            opacity *= up->opacity();
        const QRect rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()))
                               .intersected(window)
                               .toAlignedRect()
                               .intersected(image.rect());
        if (text.isEmpty() || opacity < 0.05 || rect.width() < 4 || rect.height() < 4)
            continue;
        QHash<QRgb, int> counts;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                ++counts[image.pixel(x, y)];
        const QRgb ground =
            std::max_element(counts.begin(), counts.end(), [](int a, int b) { return a < b; }).key();
        const QColor colour = item->property("color").value<QColor>();
        const QFont font = item->property("font").value<QFont>();
        const double pixels = font.pixelSize() > 0 ? font.pixelSize() : fontPoints(font);
        const bool large = pixels >= 24 || (font.weight() >= QFont::Bold && pixels >= 18.66);
        drawn.push_back({text, Contrast::ratio(over(colour, opacity, QColor(ground)), QColor(ground)),
                         large ? 3.0 : 4.5});
    }
    return drawn;
}

inline std::vector<DrawnText> drawnTexts(ViewHarness& harness) {
    return drawnTexts(harness.grab(), harness.rootItem());
}

// A real window's texts, once it has drawn a frame: its own ground, not the harness's.
inline std::vector<DrawnText> drawnTexts(QQuickWindow& window) {
    return drawnTexts(window.grabWindow(), window.contentItem());
}

// The texts below the ratio they want, one a line with their ratio; empty when all read.
inline std::string unreadable(const std::vector<DrawnText>& drawn) {
    std::string failures;
    for (const DrawnText& text : drawn)
        if (text.ratio < text.wanted)
            failures += "  " + std::to_string(text.ratio).substr(0, 4) + ":1  " +
                        text.text.left(70).toStdString() + "\n";
    return failures;
}

}  // namespace ferrovel::viewtest
