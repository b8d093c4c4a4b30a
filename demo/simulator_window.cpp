/*
 * Paints a driver's view of a race track as vector shapes, to give the overlay a plausible
 * background, and reports when the window is closed. Every measure derives from the present width
 * and height, so the scene fits any window size apart from a few fixed corner radii. Painting runs
 * from back to front, sky and land, then road, then cockpit, and later shapes cover earlier ones,
 * so the order of the blocks matters.
 */
#include "demo/simulator_window.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace pelmora::demo {

SimulatorWindow::SimulatorWindow() {
    setWindowTitle(QStringLiteral("Racing simulator (stand-in)"));
    // Qt does not clear the background for this window, so paintEvent() has to cover it all; the
    // sky and grass fills together do.
    setAttribute(Qt::WA_OpaquePaintEvent);
    resize(1280, 720);
}

void SimulatorWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Sent after the base class has handled the event; the interactive demo quits the application
    // on it.
    emit closed();
}

void SimulatorWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal h = height();
    const qreal horizon = h * 0.42;

    QLinearGradient sky(0, 0, 0, horizon);
    sky.setColorAt(0, QColor(0x3a, 0x6f, 0xb0));
    sky.setColorAt(1, QColor(0xb9, 0xd3, 0xea));
    p.fillRect(QRectF(0, 0, w, horizon), sky);

    // Hills on the horizon, then grass.
    QPainterPath hills;
    hills.moveTo(0, horizon);
    for (int i = 0; i <= 8; ++i) {
        const qreal x = w * i / 8.0;
        // Each arc spans an eighth of the width, with its control point halfway along. Heights
        // repeat in threes: 0.03, 0.05 and 0.07 of h. A quadratic curve rises half as far as its
        // control point, so at h = 720 the 0.05 hill peaks 18 pixels above the horizon.
        hills.quadTo(x - w / 16.0, horizon - h * (0.03 + 0.02 * (i % 3)), x, horizon);
    }
    hills.closeSubpath();
    p.fillPath(hills, QColor(0x5d, 0x7d, 0x4a));
    QLinearGradient grass(0, horizon, 0, h);
    grass.setColorAt(0, QColor(0x6b, 0x9a, 0x4c));
    grass.setColorAt(1, QColor(0x3f, 0x6b, 0x2e));
    p.fillRect(QRectF(0, horizon, w, h - horizon), grass);

    // The track, bending right towards the horizon, with kerbs on both edges.
    const qreal vanish = w * 0.58;
    // Corners run clockwise from the far left, so the left edge joins points 0 and 3 and the right
    // edge 1 and 2, as the kerb loop expects.
    const QPolygonF road{{vanish - w * 0.02, horizon}, {vanish + w * 0.02, horizon}, {w * 0.95, h}, {w * 0.05, h}};
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x4a, 0x4c, 0x50));
    p.drawPolygon(road);
    for (int side = 0; side < 2; ++side) {
        const QPointF top = road[side == 0 ? 0 : 1];
        const QPointF bottom = road[side == 0 ? 3 : 2];
        for (int i = 0; i < 12; ++i) {
            const qreal a = i / 12.0;
            const qreal b = (i + 1) / 12.0;
            // Squaring crowds the segments towards the horizon for perspective: the first covers
            // 1/144 of the edge, the last 23/144.
            const QPointF p0 = top + (bottom - top) * (a * a);
            const QPointF p1 = top + (bottom - top) * (b * b);
            const qreal thick = w * 0.004 + w * 0.02 * b;
            const qreal dir = side == 0 ? -1 : 1;
            p.setBrush(i % 2 == 0 ? QColor(0xd8, 0x2b, 0x2b) : QColor(0xf2, 0xf2, 0xf2));
            // The far end is narrowed by a / b, so the first segment starts as a point; b is at
            // least 1/12, so the division holds.
            p.drawPolygon(QPolygonF{p0, p1, p1 + QPointF(dir * thick, 0), p0 + QPointF(dir * thick * a / b, 0)});
        }
    }
    // Centre line dashes.
    p.setBrush(QColor(0xee, 0xee, 0xdd));
    // Odd steps leave gaps between the five dashes. At h = 720 the first is about 7 pixels long
    // and the last about 47.
    for (int i = 1; i < 10; i += 2) {
        const qreal a = (i / 10.0) * (i / 10.0);
        const qreal b = ((i + 0.6) / 10.0) * ((i + 0.6) / 10.0);
        const qreal xa = vanish + (w * 0.5 - vanish) * a;
        const qreal xb = vanish + (w * 0.5 - vanish) * b;
        const qreal ya = horizon + (h - horizon) * a;
        const qreal yb = horizon + (h - horizon) * b;
        const qreal half_a = w * 0.002 + w * 0.006 * a;
        const qreal half_b = w * 0.002 + w * 0.006 * b;
        p.drawPolygon(QPolygonF{{xa - half_a, ya}, {xa + half_a, ya}, {xb + half_b, yb}, {xb - half_b, yb}});
    }

    // Cockpit: the roof frame, the mirror, the dashboard and the steering wheel.
    p.setBrush(QColor(0x14, 0x16, 0x1a));
    p.drawRect(QRectF(0, 0, w, h * 0.06));
    p.drawPolygon(QPolygonF{{0, 0}, {w * 0.08, 0}, {0, h * 0.7}});
    p.drawPolygon(QPolygonF{{w, 0}, {w * 0.92, 0}, {w, h * 0.7}});
    p.setBrush(QColor(0x22, 0x25, 0x2b));
    p.drawRoundedRect(QRectF(w * 0.38, h * 0.065, w * 0.24, h * 0.06), 8, 8);
    p.setBrush(QColor(0x8f, 0xa9, 0xc4));
    p.drawRoundedRect(QRectF(w * 0.39, h * 0.075, w * 0.22, h * 0.04), 6, 6);
    QPainterPath dash;
    dash.moveTo(0, h);
    dash.lineTo(0, h * 0.78);
    dash.quadTo(w * 0.5, h * 0.68, w, h * 0.78);
    dash.lineTo(w, h);
    dash.closeSubpath();
    p.fillPath(dash, QColor(0x1b, 0x1d, 0x22));
    p.setPen(QPen(QColor(0x0c, 0x0d, 0x10), h * 0.035, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF wheel(w * 0.5 - h * 0.26, h * 0.72, h * 0.52, h * 0.52);
    // Angles are in sixteenths of a degree, counted anticlockwise from three o'clock, so this
    // draws the rim from 20 to 160 degrees. The lower part of the circle falls below the window.
    p.drawArc(wheel, 20 * 16, 140 * 16);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x0c, 0x0d, 0x10));
    p.drawRoundedRect(QRectF(w * 0.5 - h * 0.09, h * 0.86, h * 0.18, h * 0.1), 6, 6);
    p.setBrush(QColor(0xff, 0x80, 0x00));
    p.drawRect(QRectF(w * 0.5 - h * 0.004, h * 0.72, h * 0.008, h * 0.025));
}

}  // namespace pelmora::demo
