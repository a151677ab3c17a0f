#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QWidget>

class QCloseEvent;

// Lets the user name the model of a device that is already in its upgrade mode: one
// button per model of the firmware index that the upgrade fetched (the chooser asks the
// server nothing itself). Lives on the main thread; the upgrade worker creates it, shows
// it with sigSetHide(false) and waits for close.
class ChosefirmwareWidget : public QWidget
{
    Q_OBJECT

public:
    explicit ChosefirmwareWidget(const QJsonObject& index, QWidget* parent = nullptr);

    // Model name -> "downloadURL", in name order.
    static QMap<QString, QString> GetFirmwareJson(const QJsonObject& index);

    QString chosenModel;

signals:
    void sigSetHide(bool tf);
    // Emitted after a choice and when the user closes the window.
    void close();

public slots:
    void onSetHide(bool tf);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void onModelChosen();
};
