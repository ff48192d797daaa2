import QtQuick
import Ferrovel.Design

// The soft drop shadow around a floating card (the menu-bar panel's): black at `opacity`, blurred by
// `radius` and moved by `offsetY`, drawn only outside the card so that a see-through card does not
// darken. Fill the card's host with it and give it the card's rectangle.
//
// The blur is not the context's own shadow: that one blurs the whole canvas pixel by pixel, over a
// second on the GUI thread for a window-sized canvas, and again on each resize. The shadow of a
// rounded rectangle is drawn instead from its falloff across the edge (a Gaussian's, sigma half the
// radius), as gradients: linear along the straight edges, radial around the corners.
Canvas {
    id: shadow

    property rect cardRect
    property real cornerRadius: 14
    property real shadowOpacity: 0.35
    property real radius: 24
    property real offsetY: 10

    renderStrategy: Canvas.Immediate

    // The shadow's opacity at `d` pixels outside the edge of the shape that casts it (inside when
    // negative): half the full opacity on the edge, almost none a radius beyond it.
    function falloff(d) {
        const t = d / (Math.max(0.5, radius / 2) * Math.SQRT2);
        // erfc(t) / 2, through the usual rational approximation of erf (error below 1.5e-7).
        const z = Math.abs(t);
        const k = 1 / (1 + 0.3275911 * z);
        const erf = 1 - k * (0.254829592 + k * (-0.284496736 + k * (1.421413741 + k * (-1.453152027 + k * 1.061405429)))) * Math.exp(-z * z);
        return shadowOpacity * (t >= 0 ? 1 - erf : 1 + erf) / 2;
    }
    // A gradient's stops for the falloff from `inner` pixels inside the edge (at 0) to a radius
    // beyond it (at 1).
    function falloffStops(gradient, inner) {
        const steps = 12;
        for (let i = 0; i <= steps; ++i)
            gradient.addColorStop(i / steps, Qt.rgba(0, 0, 0, falloff(-inner + (inner + radius) * i / steps)));
    }

    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const r = cardRect;
        if (r.width <= 0 || r.height <= 0)
            return;
        // The casting shape is the card moved down. The falloff starts at its corners' centres, a
        // corner radius inside its edges, so that edges and corners meet: what lies further in is
        // under the card, but for the strip the offset uncovers below it.
        const c = Math.max(0, Math.min(cornerRadius, r.width / 2, r.height / 2));
        const reach = Math.max(0, radius);
        const x0 = r.x, x1 = r.x + r.width, y0 = r.y + offsetY, y1 = y0 + r.height;
        const cx0 = x0 + c, cx1 = x1 - c, cy0 = y0 + c, cy1 = y1 - c;

        ctx.fillStyle = Qt.rgba(0, 0, 0, falloff(-c));
        ctx.fillRect(cx0, cy0, cx1 - cx0, cy1 - cy0);

        // The straight edges: each a gradient from the corners' centre line outwards, over the band
        // between the corners.
        const band = c + reach;
        const edge = (fromX, fromY, toX, toY, x, y, w, h) => {
            if (w <= 0 || h <= 0)
                return;
            const g = ctx.createLinearGradient(fromX, fromY, toX, toY);
            falloffStops(g, c);
            ctx.fillStyle = g;
            ctx.fillRect(x, y, w, h);
        };
        edge(cx0, cy0, cx0, cy0 - band, cx0, cy0 - band, cx1 - cx0, band);
        edge(cx0, cy1, cx0, cy1 + band, cx0, cy1, cx1 - cx0, band);
        edge(cx0, cy0, cx0 - band, cy0, cx0 - band, cy0, band, cy1 - cy0);
        edge(cx1, cy0, cx1 + band, cy0, cx1, cy0, band, cy1 - cy0);

        // The corners: each a gradient around its arc's centre, over the square beyond the edges.
        const corner = (ox, oy, left, up) => {
            const g = ctx.createRadialGradient(ox, oy, 0, ox, oy, band);
            falloffStops(g, c);
            ctx.fillStyle = g;
            ctx.fillRect(left ? ox - band : ox, up ? oy - band : oy, band, band);
        };
        corner(cx0, cy0, true, true);
        corner(cx1, cy0, false, true);
        corner(cx0, cy1, true, false);
        corner(cx1, cy1, false, false);

        // Nothing under the card itself.
        ctx.globalCompositeOperation = "destination-out";
        ctx.fillStyle = "black";
        ctx.beginPath();
        ctx.roundedRect(r.x, r.y, r.width, r.height, cornerRadius, cornerRadius);
        ctx.fill();
    }
    onCardRectChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onRadiusChanged: requestPaint()
    onOffsetYChanged: requestPaint()
    onShadowOpacityChanged: requestPaint()
    onCornerRadiusChanged: requestPaint()
}
