/*
 * Paints the flash page: the grey device body, then the blue progress fill clipped to the body's
 * rounded shape, then the white screen and button on top. The progress value JD arrives through
 * sigSetPicJD, which may be emitted from another thread and lands in onSetPicJD. paintEvent turns
 * JD into the fill through FlashPicture::fillRect. A middle click on FlashPicture's hotspot turns
 * on the owner's local-file mode and shows its path field and choose button.
 */
#include "shell/widgettab1.h"

#include "shell/bringtoforeground.h"
#include "shell/flashpicture.h"

#include <QDebug>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStyleOption>

namespace {
const QColor bodyColour(154, 154, 154);
const QColor progressColour(45, 99, 167);
} // namespace

WidgetTab1::WidgetTab1(QWidget *parent, bringToForeground *owner)
    : QWidget(parent)
    , owner(owner)
{
    // The flash tool runner emits from the worker thread; the automatic type queues it here.
    connect(this, &WidgetTab1::sigSetPicJD, this, &WidgetTab1::onSetPicJD);
}

void WidgetTab1::onSetPicJD(double value)
{
    // Only stores the value; nothing here repaints, so a caller must ask for the repaint.
    JD = value;
}

void WidgetTab1::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);

    QPainter painter(this);
    // Lets the page's style sheet paint the background.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);

    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(QPen(Qt::NoPen));

    QPainterPath body;
    body.addRoundedRect(FlashPicture::deviceBody, FlashPicture::bodyCornerRadius,
                        FlashPicture::bodyCornerRadius);
    painter.fillPath(body, bodyColour);

    qDebug() << "double(JD*k): " << JD * 1.25;
    const QRect checkRect = FlashPicture::fillRect(JD);
    qDebug() << "checkrect:  " << checkRect;
    QPainterPath fillArea;
    fillArea.addRect(checkRect);
    // Intersecting with the body path keeps the fill's lower corners rounded; at 0 percent the
    // fill rectangle starts at the body's bottom edge and nothing is shown.
    painter.fillPath(body.intersected(fillArea), progressColour);

    // The pen is still NoPen, so the screen and button are filled white without an outline.
    painter.setBrush(Qt::white);
    painter.drawRect(FlashPicture::screen);
    painter.drawEllipse(FlashPicture::button);
}

void WidgetTab1::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::MiddleButton) {
        const QPoint local = event->position().toPoint();
        const QPoint global = event->globalPosition().toPoint();
        qDebug() << "Middle mouse button pressed!";
        qDebug() << "Local Position:" << local;
        // Widget coordinates are used as page coordinates; for example, a click at (720, 310)
        // falls inside the hotspot spanning 709 to 759 across and 305 to 320 down.
        if (FlashPicture::isLocalFileHotspot(local)) {
            qDebug() << "open local File Model!";
            owner->localFileMode = true;
            owner->filePathEdit->show();
            owner->chooseFileButton->show();
        }
        qDebug() << "Global Position:" << global;
    }
    // The base handler still runs for every button, the middle one included.
    QWidget::mousePressEvent(event);
}
