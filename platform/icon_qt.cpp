#include "icon_qt.h"

#include <QIconEngine>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>

namespace platform {
namespace {

// Drawn on a 100-unit square, scaled to the side of the square centred in rect.
void paintIcon(QPainter& painter, const QRect& rect) {
    const int side = std::min(rect.width(), rect.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2);
    painter.scale(side / 100.0, side / 100.0);

    const QRectF tile(4, 4, 92, 92);
    QLinearGradient fill(tile.topLeft(), tile.bottomLeft());
    fill.setColorAt(0, QColor(0x4a, 0x90, 0xd9));
    fill.setColorAt(1, QColor(0x2b, 0x6c, 0xb0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(tile, 22, 22);

    // Thicker strokes at small sizes keep the shapes readable.
    const double stroke = side <= 24 ? 11 : 8;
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
    painter.restore();
}

// Paints the icon at the size asked for, when it is asked for: making the icon costs nothing, and
// a window, the image view and an alert each have only the sizes they show painted.
class InstallerIconEngine final : public QIconEngine {
public:
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        paintIcon(*painter, rect);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode, QIcon::State) override {
        if (size.isEmpty()) return QPixmap();
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paintIcon(painter, pixmap.rect());
        return pixmap;
    }

    // What a window offers the desktop for its title bar, task bar and switcher. Each size is
    // painted when the window is made and sent to the display, so the list stays at what desktops
    // draw; a larger one is painted when asked for.
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}};
    }

    QIconEngine* clone() const override { return new InstallerIconEngine; }
    QString key() const override { return QStringLiteral("installer"); }
};

}  // namespace

QIcon installerIcon() { return QIcon(new InstallerIconEngine); }

}  // namespace platform
