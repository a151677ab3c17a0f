/*
 * Draws a flat combo box by hand. paintEvent paints a white rounded frame, the current text and an
 * arrow picture from arrowImage. arrowImage switches to the lit picture while the popup is open or
 * the pointer is over the box. showPopup and hidePopup keep popupVisible in step, and the enter
 * and leave events set the dynamic "hover" property and ask for a repaint, so both feed
 * arrowImage. The list view built in the constructor draws each row through CustomItemDelegate on
 * a fixed grey background at a fixed height.
 */
#include "shell/customcombobox.h"

#include <QDebug>
#include <QEnterEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionComboBox>

namespace {
const QColor frameColour(165, 172, 178);
const QColor itemBackground(240, 240, 240);
constexpr int itemHeight = 26;
constexpr qreal frameRadius = 1;
} // namespace

void CustomComboBox::CustomItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                               const QModelIndex &index) const
{
    painter->fillRect(option.rect, itemBackground);
    // The grey fill goes first so the styled text and selection highlight are painted over it.
    QStyledItemDelegate::paint(painter, option, index);
}

QSize CustomComboBox::CustomItemDelegate::sizeHint(const QStyleOptionViewItem &option,
                                                   const QModelIndex &index) const
{
    // Keeps the width the style asks for but gives every row the same height of 26 pixels.
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), itemHeight);
}

CustomComboBox::CustomComboBox(QWidget *parent)
    : QComboBox(parent)
{
    setMouseTracking(true);
    listView = new QListView;
    // popupHeight is read here, at construction, so changing the field afterwards does not resize
    // the list.
    listView->setFixedHeight(popupHeight);
    listView->setItemDelegate(new CustomItemDelegate(this));
    listView->setSpacing(0);
    // The combo box takes ownership of the view, so the list view needs no parent of its own.
    setView(listView);
}

void CustomComboBox::showPopup()
{
    QComboBox::showPopup();
    popupVisible = true;
    qDebug() << "Dropdown is now visible";
}

void CustomComboBox::hidePopup()
{
    QComboBox::hidePopup();
    popupVisible = false;
    qDebug() << "Dropdown is now hidden";
}

QString CustomComboBox::arrowImage() const
{
    const bool highlighted = popupVisible || property("hover").toBool();
    return highlighted ? QStringLiteral(":/images/XLChose.png") : QStringLiteral(":/images/XL.png");
}

void CustomComboBox::enterEvent(QEnterEvent *event)
{
    setCursor(Qt::PointingHandCursor);
    setProperty("hover", true);
    // Schedules a repaint so that arrowImage is read again with the new hover value.
    update();
    QComboBox::enterEvent(event);
}

void CustomComboBox::leaveEvent(QEvent *event)
{
    setProperty("hover", false);
    update();
    QComboBox::leaveEvent(event);
}

void CustomComboBox::paintEvent(QPaintEvent *)
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect r = option.rect;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The frame is inset by one pixel on each side so the one-pixel pen stays inside the widget;
    // for example, a 100 by 26 box gets a frame at (1,1) sized 98 by 24.
    const QRect frame(r.x() + 1, r.y() + 1, r.width() - 2, r.height() - 2);
    const QPen framePen(frameColour, 1);
    painter.setPen(framePen);
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(frame, frameRadius, frameRadius);

    painter.setPen(Qt::black);
    painter.setFont(QFont(QStringLiteral("Arial"), 10));
    // The text starts 5 pixels in and stops 30 pixels short of the right edge, leaving room for
    // the arrow.
    const QRect textArea(QPoint(r.left() + 5, r.top()), QPoint(r.right() - 30, r.bottom()));
    painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter, currentText());

    const QPixmap arrow(arrowImage());
    // The arrow sits against the bottom-right corner, shrunk by one pixel on each side; for
    // example, a 30 by 26 picture in a 200 by 26 box lands at (171,1) sized 28 by 24.
    const QRect arrowArea(width() - arrow.width() + 1, height() - arrow.height() + 1,
                          arrow.width() - 2, arrow.height() - 2);
    QPainterPath clip;
    clip.addRoundedRect(arrowArea, frameRadius, frameRadius);
    // The rounded clip keeps the picture's corners inside the frame's radius.
    painter.setClipPath(clip);
    painter.drawPixmap(arrowArea, arrow);

    // Drawn again so the arrow cannot cover the frame.
    painter.setPen(framePen);
    painter.setBrush(Qt::NoBrush);
    // The clip set for the arrow is still in force, so this second frame only repaints where it
    // crosses the arrow area.
    painter.drawRoundedRect(frame, frameRadius, frameRadius);
}
