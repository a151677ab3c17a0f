#pragma once

#include <QWidget>

class bringToForeground;

// The flash page: draws the device whose body fills as the flash proceeds, and opens the
// owner's local-file controls on a middle click at a hidden spot.
class WidgetTab1 : public QWidget
{
    Q_OBJECT

public:
    WidgetTab1(QWidget *parent, bringToForeground *owner);

    double JD = 0;
    bringToForeground *owner;

signals:
    void sigSetPicJD(double JD);

public slots:
    void onSetPicJD(double value);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
};
