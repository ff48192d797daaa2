/*
 * Carries out the ghost drag's dealings with the system: posting the press, asking which window is
 * at a point, drawing item images and describing a landing. The poster lets a denied host access
 * escape as an exception, while the hit tester and the renderer catch it and answer with nothing
 * or a blank image. The landing describer converts its point to global coordinates before
 * comparing it with windows and displays, using the two free functions at the end.
 */
#include "FerrovelApp/RemoteDragProxy/DragProxyCollaborators.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "FerrovelApp/Design/Brand.h"
#include "FerrovelApp/Design/SymbolPainter.h"
#include "FerrovelApp/RemoteDragProxy/AppKitRemoteDragProxyError.h"
#include "FerrovelApp/SeamCaptureRuntime/SeamCaptureInputPoster.h"
#include "FerrovelCore/Support/UnicodeText.h"
#include "FerrovelCore/Support/UniformTypeTable.h"

namespace ferrovel {

void SystemDragProxyPressPoster::postPress(Point global) {
    // Throws before an event is even made, so a denial leaves nothing posted.
    hostAccess_->authorize(DragHostAccessProbe::Boundary::input);
    auto event = platform::InputEvent::makeMouseEvent(platform::InputEventType::leftMouseDown,
                                                      {global.x, global.y}, 0);
    if (!event || !events_)
        throw AppKitRemoteDragProxyError(AppKitRemoteDragProxyError::Kind::unavailableMouseEvent);
    // The mark has to be set before posting, since the event is moved away by the next call.
    tagAsOwnEvent(*event);
    events_->post(platform::EventTapLocation::hid, std::move(*event));
}

std::optional<uint64_t> SystemDragProxyHitTester::windowNumber(Point appKitPoint) {
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::appKitUI);
    } catch (const DragHostAccessProbe::Denied&) {
        return std::nullopt;
    }
    // A missing window server is treated like the number 0, which stands for no window.
    const uint64_t number = windowServer_ ? windowServer_->windowNumberAtPoint(appKitPoint) : 0;
    if (number == 0)
        return std::nullopt;
    return number;
}

// An extension whose type is not data, such as a folder type, is passed over here and the
// presentation's own type is tried next.
std::string SystemDragProxyIconRenderer::contentType(const DragProxyItemPresentation& presentation) {
    if (presentation.filenameExtension)
        if (const auto type = UniformTypeTable::identifierForExtension(*presentation.filenameExtension);
            type && *type != "public.item" && UniformTypeTable::conforms(*type, "public.data"))
            return std::string(*type);
    // Conformance to public.data is not asked here, so a known folder type passes and gets the
    // folder symbol.
    if (const auto& type = presentation.typeIdentifier;
        type && UniformTypeTable::isKnown(*type) && *type != "public.item" && *type != "public.content")
        return *type;
    return "public.data";
}

// public.data matches none of these tests, so the fallback type ends up as "doc".
std::string SystemDragProxyIconRenderer::symbolName(const std::string& type) {
    if (UniformTypeTable::conforms(type, "public.directory"))
        return "folder";
    if (UniformTypeTable::conforms(type, "public.image"))
        return "photo";
    if (UniformTypeTable::conforms(type, "public.text"))
        return "text.alignleft";
    return "doc";
}

QImage SystemDragProxyIconRenderer::icon(const DragProxyItemPresentation& presentation, QSize size) {
    // At least 1 x 1, because a QImage with an empty size would be null.
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    // New QImage pixels are uninitialised; they must be cleared before the denied path can return
    // the image.
    image.fill(Qt::transparent);
    try {
        hostAccess_->authorize(DragHostAccessProbe::Boundary::appKitUI);
    } catch (const DragHostAccessProbe::Denied&) {
        return image;
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // For a 64 x 64 image the tile is 60 x 60, its corner radii are 10.8, and the glyph, inset by
    // 9.6 on each side, is 40.8 x 40.8.
    const QRectF tile = QRectF(QPointF(0, 0), QSizeF(size)).adjusted(2, 2, -2, -2);
    QPainterPath rounded;
    rounded.addRoundedRect(tile, tile.width() * 0.18, tile.height() * 0.18);
    painter.fillPath(rounded, toQColor(BrandPalette::resolve(BrandEntry::card, false)));
    painter.strokePath(rounded, QPen(toQColor(BrandPalette::resolve(BrandEntry::line, false)), 1));
    const QRectF glyph =
        tile.adjusted(tile.width() * 0.16, tile.height() * 0.16, -tile.width() * 0.16, -tile.height() * 0.16);
    SymbolPainter::draw(painter, symbolName(contentType(presentation)), glyph,
                        toQColor(BrandPalette::resolve(BrandEntry::ink, false)));
    return image;
}

std::vector<DragDropLandingSite::Window> landingWindows(const std::vector<platform::OnScreenWindow>& windows,
                                                        int64_t ownProcessID) {
    std::vector<DragDropLandingSite::Window> out;
    for (const auto& window : windows) {
        // Windows without a positive width and height are dropped as well; the rest keep the order
        // they came in.
        if (window.processID == ownProcessID || !window.owner || window.width <= 0 || window.height <= 0)
            continue;
        // Another program's text: shown as it stands, never interpreted, and kept short.
        const std::string owner =
            UnicodeText::prefix(UnicodeText::repairingUTF8(*window.owner), maximumLandingOwnerCharacters);
        out.push_back({owner, window.layer, Rect(window.x, window.y, window.width, window.height)});
    }
    return out;
}

std::optional<std::string> SystemDragProxyLandingDescriber::landingDescription(Point appKitPoint) {
    const double height = mainDisplayHeight(displays_);
    const Point global = flippedAgainstMainDisplay(appKitPoint, height);
    // A missing lister and a list that cannot be had both end in no text, but an empty list still
    // goes on to the describer.
    const auto windows = windows_ ? windows_() : std::nullopt;
    if (!windows)
        return std::nullopt;
    std::vector<Rect> screens;
    for (const auto& display : displays_.activeDisplays())
        screens.push_back(display.bounds);
    return DragDropLandingSite::describe(landingWindows(*windows, ownProcessID_), screens, global);
}

double mainDisplayHeight(const NativeDragDisplay& displays) {
    // The main display is the one containing the global origin; if several do, the first is taken.
    const auto main = displays.displaysContaining(Point{0, 0});
    return main.empty() ? 0 : main.front().bounds.height;
}

Point flippedAgainstMainDisplay(Point point, double mainHeight) {
    // Written as a negation so that a NaN height also returns the point unchanged. With height
    // 900, y 100 becomes 800, and a second flip brings back 100.
    if (!(mainHeight > 0))
        return point;
    return {point.x, mainHeight - point.y};
}

}  // namespace ferrovel
