/*
 * Turns the symbol table's path data into QPainterPaths and paints them. draw() looks up the glyph
 * and scales its grid to the target, then sends each part through pathFromData(), where a Reader
 * splits the text into commands and numbers and arcTo() flattens arcs. Parts are painted in table
 * order, which matters because a cutout erases what is already there.
 */
#include "FerrovelApp/Design/SymbolPainter.h"

#include <QPainter>
#include <QPen>

#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "FerrovelApp/Design/SymbolTable.h"

namespace ferrovel::SymbolPainter {

namespace {

// Reads the numbers and command letters of path data in order.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    void skipSeparators() {
        while (at_ < data_.size() &&
               (std::isspace(static_cast<unsigned char>(data_[at_])) || data_[at_] == ','))
            ++at_;
    }
    bool atEnd() {
        skipSeparators();
        return at_ >= data_.size();
    }
    bool atCommand() {
        skipSeparators();
        return at_ < data_.size() && std::isalpha(static_cast<unsigned char>(data_[at_]));
    }
    // Call only after atCommand() returned true: that skips the separators and checks the bounds,
    // which this does not.
    char command() { return data_[at_++]; }
    std::optional<double> number() {
        skipSeparators();
        double value = 0;
        const auto* begin = data_.data() + at_;
        // from_chars skips no blanks and takes no leading plus sign, so separators must go first.
        // It stops where the number ends, which lets "12V16" be read without a space. On failure
        // the position stays after the separators.
        const auto [end, error] = std::from_chars(begin, data_.data() + data_.size(), value);
        if (error != std::errc() || !std::isfinite(value))
            return std::nullopt;
        at_ += static_cast<size_t>(end - begin);
        return value;
    }

private:
    std::string_view data_;
    size_t at_ = 0;
};

// An elliptical arc from `from` to `to` as SVG gives it, as line segments (fine at icon sizes).
void arcTo(QPainterPath& path, QPointF from, double rx, double ry, double rotationDegrees, bool large,
           bool sweep, QPointF to) {
    rx = std::abs(rx);
    ry = std::abs(ry);
    // No ellipse is defined by a zero radius or equal end points. A full circle therefore has to
    // end slightly beside its start, as in "M12 3 A9 9 0 1 1 11.99 3 Z".
    if (rx == 0 || ry == 0 || from == to) {
        path.lineTo(to);
        return;
    }
    const double phi = rotationDegrees * std::numbers::pi / 180;
    const double cosPhi = std::cos(phi), sinPhi = std::sin(phi);
    const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
    // Half the chord, turned into the ellipse's own axes, where the centre is easier to solve for.
    // For "M8 7.8 A4 4 0 0 1 16 7.8" this gives (-4, 0).
    const double x1 = cosPhi * dx + sinPhi * dy, y1 = -sinPhi * dx + cosPhi * dy;
    const double scale = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
    // Radii too short to span the chord grow until they just do. With radius 4 and end points 10
    // apart, scale is 25/16, so both radii grow by 1.25 to 5.
    if (scale > 1) {
        rx *= std::sqrt(scale);
        ry *= std::sqrt(scale);
    }
    const double numerator = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double denominator = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // Rounding can push the numerator just below zero when the chord is a diameter; the clamp
    // keeps the root from becoming NaN.
    double factor = denominator > 0 ? std::sqrt(std::max(0.0, numerator / denominator)) : 0;
    // Two ellipses of this size pass through both points; the sign picks the centre that fits the
    // two flags.
    if (large == sweep)
        factor = -factor;
    const double cx1 = factor * rx * y1 / ry, cy1 = -factor * ry * x1 / rx;
    const double cx = cosPhi * cx1 - sinPhi * cy1 + (from.x() + to.x()) / 2;
    const double cy = sinPhi * cx1 + cosPhi * cy1 + (from.y() + to.y()) / 2;
    const auto angle = [](double ux, double uy, double vx, double vy) {
        return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double start = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
    double delta = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
    // atan2 gives the short way between the points, so a full turn is added or taken off when the
    // sweep flag asks for the other direction. The circle of radius 9 above gives about -0.001,
    // which becomes about 6.282.
    if (!sweep && delta > 0)
        delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0)
        delta += 2 * std::numbers::pi;
    // A segment spans at most pi/32, or 5.625 degrees: a half circle takes 32 segments, and a tiny
    // arc still takes 4.
    const int segments = std::max(4, static_cast<int>(std::ceil(std::abs(delta) / (std::numbers::pi / 32))));
    for (int i = 1; i <= segments; ++i) {
        const double t = start + delta * i / segments;
        const double ex = rx * std::cos(t), ey = ry * std::sin(t);
        // The last point is the given one rather than a computed one, so the next command starts
        // without a rounding gap.
        path.lineTo(i == segments ? to
                                  : QPointF(cosPhi * ex - sinPhi * ey + cx, sinPhi * ex + cosPhi * ey + cy));
    }
}

}  // namespace

std::optional<QPainterPath> pathFromData(std::string_view data) {
    Reader reader(data);
    QPainterPath path;
    char command = 0;
    while (!reader.atEnd()) {
        // A command stays in force until the next letter, so "L1 2 3 4" draws two lines. Empty
        // data skips the loop and gives an empty path, not none.
        if (reader.atCommand())
            command = reader.command();
        else if (command == 0 || command == 'Z')
            return std::nullopt;  // numbers without a command to repeat
        std::vector<double> arguments;
        const auto read = [&](int count) {
            for (int i = 0; i < count; ++i) {
                const auto value = reader.number();
                if (!value)
                    return false;
                arguments.push_back(*value);
            }
            return true;
        };
        // Taken before the command adds to the path: H and V keep one of its coordinates, and an
        // arc starts from it.
        const QPointF current = path.currentPosition();
        switch (command) {
            case 'M':
                if (!read(2))
                    return std::nullopt;
                path.moveTo(arguments[0], arguments[1]);
                command = 'L';  // pairs after a move are lines
                break;
            case 'L':
                if (!read(2))
                    return std::nullopt;
                path.lineTo(arguments[0], arguments[1]);
                break;
            case 'H':
                if (!read(1))
                    return std::nullopt;
                path.lineTo(arguments[0], current.y());
                break;
            case 'V':
                if (!read(1))
                    return std::nullopt;
                path.lineTo(current.x(), arguments[0]);
                break;
            case 'C':
                if (!read(6))
                    return std::nullopt;
                path.cubicTo(arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                             arguments[5]);
                break;
            case 'Q':
                if (!read(4))
                    return std::nullopt;
                path.quadTo(arguments[0], arguments[1], arguments[2], arguments[3]);
                break;
            case 'A':
                if (!read(7))
                    return std::nullopt;
                // The two flags are read as ordinary numbers, so they need separators: in "1 1
                // 11.99" they stand apart, while "1111.99" would be one number.
                arcTo(path, current, arguments[0], arguments[1], arguments[2], arguments[3] != 0,
                      arguments[4] != 0, QPointF(arguments[5], arguments[6]));
                break;
            case 'Z':
                path.closeSubpath();
                break;
            // Lower-case commands, which SVG uses for relative coordinates, end up here too.
            default:
                return std::nullopt;
        }
    }
    return path;
}

bool draw(QPainter& painter, std::string_view name, const QRectF& into, const QColor& color) {
    const auto glyph = SymbolTable::glyph(name);
    if (!glyph)
        return false;
    // Scale, hint and composition mode are changed below; the caller gets its painter back as it
    // was.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(into.topLeft());
    // Pen widths scale as well: in a 48 by 48 rectangle a 1.8 line is 3.6 wide. A rectangle that
    // is not square stretches the glyph.
    painter.scale(into.width() / 24, into.height() / 24);
    for (const SymbolPath& part : *glyph) {
        const auto path = pathFromData(part.data);
        // Unreadable data costs just this part; the others are painted and the result is still
        // true.
        if (!path)
            continue;
        // DestinationOut removes what the target holds under the shape, by the alpha of the
        // colour, and that includes what was painted before the symbol.
        painter.setCompositionMode(part.cutout ? QPainter::CompositionMode_DestinationOut
                                               : QPainter::CompositionMode_SourceOver);
        if (part.filled) {
            painter.fillPath(*path, color);
        } else {
            QPen pen(color, part.lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
            painter.strokePath(*path, pen);
        }
    }
    painter.restore();
    return true;
}

}  // namespace ferrovel::SymbolPainter
