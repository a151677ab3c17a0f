#pragma once

#include <QObject>

// Whether the window runs an upgrade, and whose run it is. The start button, the file choice,
// the IAPSet box, the IAP dialog's Download and the polling all follow it, and only the run
// that took the window out of idle brings it back: a second run never starts beside the first,
// and nothing turns polling on under a running flash. Lives on the GUI thread; the worker
// reaches it through queued calls, in order with its signals.
class UpgradeState : public QObject
{
    Q_OBJECT

public:
    enum class Phase {
        idle,
        upgrading,   // the worker runs
        iapHandOver, // the worker handed an IAP model to the IAP dialog, which starts next
        iapDownload, // the IAP dialog's programmer runs
        parked,      // a run mode's upgrade ended; stays so until the process ends
    };
    Q_ENUM(Phase)

    using QObject::QObject;

    Phase phase() const { return current; }
    bool isIdle() const { return current == Phase::idle; }

    // The start button's run: idle to upgrading. False when a run is on already.
    bool beginUpgrade();
    // The worker passes its run to the IAP dialog.
    void handOverToIap();
    // The IAP dialog's download: from idle (its own button) or taking over the worker's run.
    bool beginIapDownload();
    // The run that is in phase `run` (upgrading or iapDownload) ends; anything else is
    // refused with false.
    bool finish(Phase run);
    void park();

signals:
    void phaseChanged(UpgradeState::Phase phase);

private:
    void moveTo(Phase next);

    Phase current = Phase::idle;
};
