/*
 * Renders text lines into a premultiplied RGBA image, white on a black fill of PANEL_ALPHA
 * opacity. The image is sized to the widest line plus padding, with one system fixed-pitch line
 * spacing per line.
 */
#include "client/watch/linux/overlay_panel.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>

namespace lumivane {

QImage overlay_panel(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        return {};
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(PANEL_FONT_PIXELS);
    const QFontMetrics metrics(font);
    int width = 0;
    for (const std::string& line : lines) {
        // The panel is as wide as the largest advance among the lines, so with "ab" and "abcd" the
        // second sets the width.
        width = std::max(width, metrics.horizontalAdvance(QString::fromStdString(line)));
    }
    const int line_height = metrics.lineSpacing();
    QImage image(width + 2 * PANEL_PADDING,
                 static_cast<int>(lines.size()) * line_height + 2 * PANEL_PADDING,
                 QImage::Format_RGBA8888_Premultiplied);
    image.fill(QColor(0, 0, 0, PANEL_ALPHA));
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    for (size_t i = 0; i < lines.size(); ++i) {
        painter.drawText(PANEL_PADDING,
                         PANEL_PADDING + static_cast<int>(i) * line_height + metrics.ascent(),
                         QString::fromStdString(lines[i]));
    }
    return image;
}

}  // namespace lumivane
