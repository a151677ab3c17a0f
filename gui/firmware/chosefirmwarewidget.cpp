/*
 * Builds the model chooser from the firmware index: one button per model, in key order, inside a
 * scroll area. A click stores the button's text in chosenModel, hides the window and emits close.
 * Closing the window emits close without a choice, leaving chosenModel as it was.
 */
#include "firmware/chosefirmwarewidget.h"

#include "firmware/firmwareindex.h"

#include <QCloseEvent>
#include <QDebug>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

ChosefirmwareWidget::ChosefirmwareWidget(const QJsonObject& index, QWidget* parent) : QWidget(parent)
{
    // Connects the widget to itself so that sigSetHide, when emitted on the worker's thread, is
    // queued to this widget's thread, where setHidden is allowed.
    connect(this, &ChosefirmwareWidget::sigSetHide, this, &ChosefirmwareWidget::onSetHide);

    setWindowTitle("选择你的设备");
    setWindowFlags(windowFlags() & ~Qt::WindowMinimizeButtonHint & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(200, 270);

    // QMap iterates in key order, so the buttons appear sorted by model name; the URLs are not
    // used here.
    const QMap<QString, QString> models = GetFirmwareJson(index);

    auto* buttons = new QVBoxLayout;
    for (auto it = models.cbegin(); it != models.cend(); ++it) {
        auto* button = new QPushButton(it.key());
        buttons->addWidget(button);
        connect(button, &QPushButton::clicked, this, &ChosefirmwareWidget::onModelChosen);
    }
    auto* list = new QWidget;
    list->setLayout(buttons);
    auto* scrollArea = new QScrollArea;
    scrollArea->setWidgetResizable(true);
    scrollArea->setWidget(list);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scrollArea);
}

QMap<QString, QString> ChosefirmwareWidget::GetFirmwareJson(const QJsonObject& index)
{
    return FirmwareIndex::downloadUrlsOf(index);
}

void ChosefirmwareWidget::onSetHide(bool tf)
{
    setHidden(tf);
}

void ChosefirmwareWidget::closeEvent(QCloseEvent* event)
{
    // Signals the waiter on a window close too; chosenModel is then unchanged, empty unless a
    // choice was made before.
    emit close();
    QWidget::closeEvent(event);
}

void ChosefirmwareWidget::onModelChosen()
{
    const auto* button = qobject_cast<QPushButton*>(sender());
    // Set before close is emitted, so whoever waits on close can read the choice. hide() sends no
    // close event, so close is emitted only once here.
    chosenModel = button->text();
    qDebug() << "选中的固件:" << chosenModel;
    hide();
    emit close();
}
