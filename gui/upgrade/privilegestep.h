#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

class QProcess;

// Administrator rights for a tool run: /usr/bin/sudo -A, with the program that asks for the
// password named in SUDO_ASKPASS. Where that program comes from is the one platform
// difference, kept in prepareAskpass.
namespace PrivilegeStep {

// Our own askpass program, shipped beside Velmar where there is no osascript.
inline constexpr char askpassProgramName[] = "VelmarAskpass";

// Names, in the askpass program's environment, the file in which it counts its runs for one
// tool run: sudo runs it again, with the same prompt, after a wrong password, and from the
// second run on it says that the password was wrong.
inline constexpr char askpassRunsVariable[] = "VELMAR_ASKPASS_RUNS";

// That file, empty, this user's alone, for the length of one tool run.
class AskpassRuns
{
public:
    AskpassRuns();
    // Empty when the file could not be made: every run then asks as the first did.
    QString path() const;

private:
    QTemporaryFile file;
    bool made = false;
};

// The askpass program for this run, or an empty text (after a warning) when there is none.
// macOS: the osascript "qt_askpass.scpt", rewritten in the per-user temporary folder.
// Elsewhere: askpassProgramName in programDir; nothing is written.
QString prepareAskpass(const QString &programDir);

// Rewrites program and arguments so that command (the tool and its arguments) runs as
// /usr/bin/sudo -A, and names the askpass program in the process's environment. Without an
// askpass program everything stays as it was: the tool runs without administrator rights.
// askpassRuns: an AskpassRuns file for the askpass program, if any.
void wrapInSudo(QString &program, QStringList &arguments, QProcess *process, const QStringList &command,
                const QString &programDir, const QString &askpassRuns = QString());

// The osascript askpass, byte for byte.
QByteArray askpassScript();

// Writes askpassScript() to path with mode 0700, only where no other user can change it:
// refuses a symbolic link, a file that is not a plain one of ours, and a folder that others
// may write into without the sticky bit. False after a warning otherwise.
bool writeAskpassScript(const QString &path);

} // namespace PrivilegeStep
