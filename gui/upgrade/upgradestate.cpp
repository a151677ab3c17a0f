/*
 * Moves the window's upgrade phase through guarded transitions, each announced by phaseChanged
 * from moveTo. Only the phase that began a run can return it to idle, and park applies from any
 * phase.
 */
#include "upgrade/upgradestate.h"

#include <QDebug>

bool UpgradeState::beginUpgrade()
{
    if (current != Phase::idle)
        return false;
    moveTo(Phase::upgrading);
    return true;
}

void UpgradeState::handOverToIap()
{
    if (current == Phase::upgrading)
        moveTo(Phase::iapHandOver);
}

bool UpgradeState::beginIapDownload()
{
    if (current != Phase::idle && current != Phase::iapHandOver)
        return false;
    moveTo(Phase::iapDownload);
    return true;
}

bool UpgradeState::finish(Phase run)
{
    // finish(iapHandOver), or finishing a phase that is not current, is refused and leaves the
    // phase as it is.
    if (current != run || (run != Phase::upgrading && run != Phase::iapDownload)) {
        qWarning() << "An end of" << run << "while" << current << "is ignored";
        return false;
    }
    moveTo(Phase::idle);
    return true;
}

void UpgradeState::park()
{
    moveTo(Phase::parked);
}

void UpgradeState::moveTo(Phase next)
{
    current = next;
    emit phaseChanged(current);
}
