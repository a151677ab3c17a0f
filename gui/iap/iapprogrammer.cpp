/*
 * Builds the command lines of the outside IAP programmer and reads its text output. A query
 * ("GetData" with the VID and PID in hex) lists ports and devices; a download ("Start" with eleven
 * arguments) reports progress through "SetProgress:" markers. runQuery() runs the query
 * synchronously and registers the child with ChildProcesses only while it waits. killByName() ends
 * this user's programmer processes through pkill.
 */
#include "iap/iapprogrammer.h"

#include "common/childprocesses.h"

#include <QDebug>
#include <QProcess>
#include <QRegularExpression>

#include <unistd.h>

namespace IapProgrammer {

namespace {

// The longest the GUI thread is kept waiting by a query.
constexpr int queryTimeoutMs = 5000;

// pkill takes a POSIX extended expression.
QString extendedRegexEscaped(const QString &text)
{
    // "/opt/a.b" becomes "/opt/a\.b"; "/" and letters pass unchanged.
    static const QString special = QStringLiteral("\\.^$|?*+()[]{}");
    QString escaped;
    for (const QChar c : text) {
        if (special.contains(c))
            escaped += QLatin1Char('\\');
        escaped += c;
    }
    return escaped;
}

} // namespace

int linkTypeCode(const QString &type)
{
    static const QStringList types{QStringLiteral("USART"), QStringLiteral("USB"), QStringLiteral("CAN"),
                                   QStringLiteral("SPI"), QStringLiteral("I2C")};
    const int code = int(types.indexOf(type));
    // An unknown or empty type gives 1, the same code as USB.
    return code < 0 ? 1 : code;
}

QStringList rates(const QString &type)
{
    if (type == QLatin1String("USART"))
        return {"110",    "300",    "600",    "1200",   "2400",   "4800",    "9600",
                "14400",  "19200",  "38400",  "57600",  "115200", "128000",  "230400",
                "256000", "460800", "921600", "1228800", "1382400"};
    if (type == QLatin1String("CAN"))
        return {"1Mbit", "500Kbit", "250Kbit", "125Kbit"};
    if (type == QLatin1String("SPI"))
        return {"13.5MHz", "6.75MHz", "3.375MHz", "1.6875MHz", "0.84375MHz"};
    if (type == QLatin1String("I2C"))
        return {"1M", "400K", "200K", "100K", "50K", "10K"};
    return {};
}

QString hexText(int value)
{
    // 6699 gives "1a2b".
    return QString::number(value, 16);
}

QStringList captureAll(const QString &pattern, const QString &text)
{
    QStringList captured;
    // The pattern is compiled on each call; an invalid pattern yields no matches and so an empty
    // list.
    QRegularExpressionMatchIterator matches = QRegularExpression(pattern).globalMatch(text);
    while (matches.hasNext())
        captured << matches.next().captured(1).trimmed();
    return captured;
}

QStringList queryArguments(int vid, int pid)
{
    return {QStringLiteral("GetData"), hexText(vid), hexText(pid)};
}

IAPArgs parseQueryOutput(const QString &output)
{
    IAPArgs args;
    // "COM: ttyUSB0; device: D1;" gives comList ["ttyUSB0"] and deviceList ["D1"]; an entry
    // without its closing ";" is not captured.
    args.comList = captureAll(QStringLiteral("COM:\\s*([^;]+);"), output);
    args.deviceList = captureAll(QStringLiteral("device:\\s*([^;]+);"), output);
    return args;
}

QStringList downloadArguments(const IAPArgs &args, const IapLinkSettings &settings)
{
    // The port index goes out twice, as is, and as -1 when the port box is empty.
    const QString port = QString::number(settings.portIndex);
    return {QStringLiteral("Start"),
            QString::number(linkTypeCode(args.portType)),
            settings.address,
            hexText(args.vid),
            hexText(args.pid),
            port,
            port,
            settings.rate,
            settings.appStart,
            settings.crcVerify ? QStringLiteral("true") : QStringLiteral("false"),
            args.filePath};
}

std::optional<int> progress(const QString &chunk)
{
    static const QRegularExpression marker(QStringLiteral("SetProgress:\\s*(\\d+)"));
    const QRegularExpressionMatch match = marker.match(chunk);
    if (!match.hasMatch())
        return std::nullopt;
    bool fits = false;
    const int value = match.captured(1).toInt(&fits);
    // Only the first marker counts; "SetProgress: 99999999999" overflows int and gives 0.
    return fits ? value : 0;
}

bool reportsNoDevice(const QString &chunk)
{
    return chunk.contains(QLatin1String("No USB IAP device!"), Qt::CaseInsensitive);
}

std::optional<QString> runQuery(const QString &programPath, int vid, int pid)
{
    QProcess process;
    process.start(programPath, queryArguments(vid, pid));
    // A programmer that cannot be started (a missing file, for one) gives no answer.
    if (!process.waitForStarted())
        return std::nullopt;
    // The registration ends when this function returns, whichever way it returns.
    const ChildProcesses::Registration registration(process.processId());
    if (!process.waitForFinished(queryTimeoutMs)) {
        qWarning() << "IAP programmer query did not end in time";
        ChildProcesses::stop(process);
        return std::nullopt;
    }
    // Only standard output is read; standard error stays in its own channel.
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

bool killByName(const QString &programPath)
{
    QProcess pkill;
    pkill.start(QStringLiteral("pkill"),
                {QStringLiteral("-U"), QString::number(::geteuid()), QStringLiteral("-x"), QStringLiteral("-f"),
                 extendedRegexEscaped(programPath) + QStringLiteral("( .*)?")});
    // pkill exits with 0 only when it matched a process; false also when it could not run or did
    // not finish in the default wait.
    return pkill.waitForFinished() && pkill.exitStatus() == QProcess::NormalExit && pkill.exitCode() == 0;
}

} // namespace IapProgrammer
