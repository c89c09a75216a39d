#include "icon_qt.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace platform {
namespace {

constexpr int iconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Drawn on a 100-unit square, scaled to the pixmap.
QPixmap paintIcon(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 100.0, size / 100.0);

    const QRectF tile(4, 4, 92, 92);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, QColor(0x4a, 0x90, 0xd9));
    fill.setColorAt(1, QColor(0x2b, 0x6c, 0xb0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, 22, 22);

    // Thicker strokes at small sizes keep the shapes readable.
    const double stroke = size <= 24 ? 11 : 8;
    QPen pen(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);

    painter.drawLine(QPointF(50, 20), QPointF(50, 56));
    QPainterPath head;
    head.moveTo(35, 43);
    head.lineTo(50, 58);
    head.lineTo(65, 43);
    painter.drawPath(head);

    QPainterPath tray;
    tray.moveTo(24, 62);
    tray.lineTo(24, 76);
    tray.lineTo(76, 76);
    tray.lineTo(76, 62);
    painter.drawPath(tray);
    return pixmap;
}

}  // namespace

QIcon installerIcon() {
    QIcon icon;
    for (const int size : iconSizes) icon.addPixmap(paintIcon(size));
    return icon;
}

}  // namespace platform
