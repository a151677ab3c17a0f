// A production line on the emulated road: N products of one model (Kv012) on one emulated
// bus, one Velmar per product in the Korvane run mode, all started together, nginx over
// HTTPS serving the index and a 4 MiB image, the real morvast through the real sudo (as
// root). Each line starts with an empty image cache of its own. Prints, per line size, the
// wall time until every instance has parked, each product's time, the image bytes nginx
// sent, and each instance's peak RSS and CPU time.
//
//   build/bench/line/bench_line [N...]      (root; default 1 4 8)
#include "testservers.h"
#include "upgradetestsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// runLine counts a product as done once its log contains this whole line.
const QByteArray parked = "Burn Program Done Now blocking Program because In Kv031|Korvane Mode.!";

// Steps of one upgrade, by the log line that ends each; an instance's step takes from the
// line of the step before (its start for the first) to its own.
struct Step {
    // The label printed in the step breakdown.
    const char *name;
    // Searched for anywhere in the log with contains(), not only at the end of a line.
    const char *endsWith;
};
// The order matters: each step's duration is the time between its line and the previous step's
// line.
const Step steps[] = {
    {"start, recognised", "usb tmpPath: "},
    {"index, image (or cache)", "Download Success"},
    {"MD5, report", "TryToBootloader Success!"},
    {"back as upgrade device", "The upgrade device is back at"},
    {"flash", "Burn Image Success"},
    {"reset, park", "Burn Program Done"},
};
constexpr int stepCount = int(sizeof steps / sizeof steps[0]);
// The path nginx serves the image at; used both to build the image URL and to count the bytes
// nginx sent for it.
const QString imageUri = "/fw/kv012.img";

// Returns an empty array when the file cannot be opened, for example a log not yet created or a
// process gone from /proc.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// 65536 + 3145728 + 983040 bytes, exactly 4194304, the 4 MiB image.
std::vector<imgpack::Component> fourMiB()
{
    return {testsupport::image_component("image.target.spl", "run", 64 * 1024, 1),
            testsupport::image_component("image.target.os", "", 3 * 1024 * 1024, 3),
            testsupport::image_component("image.target.data", "", 1024 * 1024 - 64 * 1024, 5)};
}

// The processes below pid called name, from /proc.
QList<qint64> descendantsNamed(qint64 pid, const QByteArray &name)
{
    // Each pass over /proc adds every process whose parent is already in the set; the loop stops
    // after a pass that adds none. The starting pid is kept and is checked against the name as
    // well.
    QList<qint64> found, parents{pid};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
            bool isPid = false;
            const qint64 candidate = entry.toLongLong(&isPid);
            if (!isPid || parents.contains(candidate))
                continue;
            const QByteArray stat = readAll("/proc/" + entry + "/stat");
            // Parsing starts after the last ')' because the command name in stat may hold spaces
            // or parentheses; after ") " field 0 is the state and field 1 the parent pid.
            const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && parents.contains(fields[1].toLongLong())) {
                parents << candidate;
                grew = true;
            }
        }
    }
    for (qint64 p : parents)
        if (readAll("/proc/" + QString::number(p) + "/comm").trimmed() == name)
            found << p;
    return found;
}

// Peak resident set in MiB and CPU seconds (user and system) of a living process.
std::pair<double, double> usageOf(qint64 pid)
{
    // VmHWM is the peak resident size in kB, divided by 1024 to give MiB.
    double peak = 0;
    for (const QByteArray &line : readAll("/proc/" + QString::number(pid) + "/status").split('\n'))
        if (line.startsWith("VmHWM:"))
            peak = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    const QByteArray stat = readAll("/proc/" + QString::number(pid) + "/stat");
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // Index i here is stat field i + 3, so 11 and 12 are fields 14 and 15, user and system ticks;
    // 250 ticks at 100 per second give 2.5 s.
    const double cpu = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    return {peak, cpu};
}

// Times are seconds since the host process started; productTimes and stepSeen hold -1 until the
// line is seen.
struct LineResult {
    bool ok = false;
    double wall = 0;
    std::vector<double> productTimes;
    std::vector<std::vector<double>> stepSeen; // per instance, when each step's line showed
    qint64 imageBytesSent = 0;
    std::vector<std::pair<double, double>> usage;
};

LineResult runLine(int products, TestServers &servers, const QString &shellScriptDir)
{
    LineResult result;
    // A fresh folder under the given base for each line; it is removed on return, taking that
    // line's logs, cache and tmp with it.
    QTemporaryDir work(shellScriptDir + "/line-XXXXXX");
    QStringList folders;
    QString script;
    for (int i = 0; i < products; i++) {
        const QString folder = work.filePath(QString("instance%1").arg(i));
        QDir().mkpath(folder);
        folders << folder;
        // Each instance runs in its own folder, so its UPDLog.txt is its own; the trailing &
        // starts them together, and the "wait" added at start keeps the shell until all exit.
        script += QString("(cd '%1' && exec env TMPDIR='%2' '%3' KorvaneUpDate Kv012 >/dev/null 2>&1) & ")
                      .arg(folder, work.filePath("tmp"), VELMAR_PATH);
    }
    QDir().mkpath(work.filePath("tmp"));
    QStringList options{"-q", "-t", "900", "-o", work.filePath("dump")};
    for (int i = 0; i < products; i++)
        options << "--model" << QString("0300:1010@1:2-%1").arg(i + 1);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("VELMAR_CONTENT_SERVER", servers.nginxOrigin());
    env.insert("SSL_CERT_FILE", servers.caFile());
    env.insert("XDG_CACHE_HOME", work.filePath("cache")); // an empty image cache for this line
    // A baseline, so only the bytes this line downloads are counted.
    const qint64 sentBefore = servers.nginxBytesSent(imageUri);

    QProcess host;
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    host.start(DEVSIM_USB_PATH, options + QStringList{"--", "/bin/sh", "-c", script + "wait"});
    // If the host cannot start, the result stays not ok and main prints FAILED for this size.
    if (!host.waitForStarted())
        return result;
    result.productTimes.assign(size_t(products), -1);
    result.stepSeen.assign(size_t(products), std::vector<double>(stepCount, -1));
    int done = 0;
    // Stops when every product has parked, after 600 s, or when the host exits.
    while (done < products && clock.elapsed() < 600000 && host.state() == QProcess::Running) {
        QThread::msleep(50);
        for (int i = 0; i < products; i++) {
            // Parked products are skipped, so their logs are not read again.
            if (result.productTimes[size_t(i)] >= 0)
                continue;
            const QByteArray log = readAll(folders[i] + "/UPDLog.txt");
            for (int step = 0; step < stepCount; step++)
                if (result.stepSeen[size_t(i)][size_t(step)] < 0 && log.contains(steps[step].endsWith))
                    result.stepSeen[size_t(i)][size_t(step)] = clock.elapsed() / 1000.0;
            if (log.contains(parked)) {
                result.productTimes[size_t(i)] = clock.elapsed() / 1000.0;
                done++;
                // Such an instance still counts as done; only the warning marks it.
                if (!log.contains("Burn Image Success"))
                    std::fprintf(stderr, "bench_line: instance %d parked without a successful flash\n", i);
            }
        }
    }
    result.wall = clock.elapsed() / 1000.0;
    result.ok = done == products;
    // Usage is read while the instances are still alive, since a process's /proc entries vanish
    // once it exits; only then are they sent SIGTERM.
    const QList<qint64> velmars = descendantsNamed(host.processId(), "Velmar");
    for (qint64 pid : velmars)
        result.usage.push_back(usageOf(pid));
    for (qint64 pid : velmars)
        ::kill(pid_t(pid), SIGTERM);
    host.waitForFinished(60000);
    QThread::msleep(300); // nginx writes a request's line once it is over
    result.imageBytesSent = servers.nginxBytesSent(imageUri) - sentBefore;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr, "bench_line: run as root (the flashing tool goes through sudo)\n");
        return 2;
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++)
        sizes.push_back(atoi(argv[i]));
    if (sizes.empty())
        sizes = {1, 4, 8};

    UpgradeTest::SudoersDropIn keepEmulation(
        UpgradeTest::keepEmulationRules(QFileInfo(QStringLiteral(VELMAR_PATH)).absolutePath()));
    TestServers servers;
    const QString error = servers.start();
    if (!error.isEmpty() || !keepEmulation.installed()) {
        std::fprintf(stderr, "bench_line: %s\n", error.isEmpty() ? "no sudoers drop-in" : qPrintable(error));
        return 1;
    }
    QTemporaryDir dir;
    if (!UpgradeTest::writeImage(dir.filePath("fw.img"), fourMiB()))
        return 1;
    // putFile returns the bytes it served; their MD5 and size are what the index and the table
    // use.
    const QByteArray image = servers.putFile("fw/kv012.img", readAll(dir.filePath("fw.img")));
    const QString url = servers.nginxOrigin() + imageUri;
    const QJsonObject entry{{"fileURL", url},
                            {"md5", QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex())},
                            {"downloadURL", url}};
    servers.putFile("Korvane/firmware/firmware-version-check-test.json",
                    QJsonDocument(QJsonObject{{"CurrentVersion", QJsonObject{{"Kv012", entry}}}}).toJson());

    // Short folder names: the emulated bus's sockets live below TMPDIR.
    const QString base = qEnvironmentVariable("TMPDIR", "/tmp");
    std::printf("image %lld bytes; %d cores\n", (long long)image.size(), QThread::idealThreadCount());
    std::printf("| products | wall | per product (min / max) | image bytes sent | peak RSS per instance | CPU per instance |\n");
    std::printf("|---|---|---|---|---|---|\n");
    // Set only when a one-product line runs and succeeds before larger ones: for sizes 1 4, 20 s
    // then 30 s prints "(1.50× one)"; with 4 before 1 no ratio shows.
    double single = 0;
    QStringList stepLines;
    for (int products : sizes) {
        const LineResult r = runLine(products, servers, base);
        if (!r.ok) {
            std::printf("| %d | FAILED after %.1f s | | | | |\n", products, r.wall);
            continue;
        }
        // The wall column prints the time the last product parked, not r.wall, which also includes
        // the final poll.
        const auto [fastest, slowest] = std::minmax_element(r.productTimes.begin(), r.productTimes.end());
        double peak = 0, cpu = 0;
        // Peak RSS and CPU are maxima over the instances, not sums.
        for (const auto &[rss, seconds] : r.usage) {
            peak = std::max(peak, rss);
            cpu = std::max(cpu, seconds);
        }
        if (products == 1)
            single = *slowest;
        const QString ratio = single > 0 && products > 1 ? QString(" (%1× one)").arg(*slowest / single, 0, 'f', 2) : "";
        std::printf("| %d | %.1f s%s | %.1f / %.1f s | %.2f images (%lld bytes) | %.0f MiB at most | %.1f s at most |\n",
                    products, *slowest, qPrintable(ratio), *fastest, *slowest,
                    double(r.imageBytesSent) / double(image.size()), (long long)r.imageBytesSent, peak, cpu);
        // The slowest instance's steps, to see where a longer line spends its time.
        const size_t slowestIndex = size_t(slowest - r.productTimes.begin());
        QStringList parts;
        double previous = 0;
        // An unseen step prints -1.0 and leaves previous unchanged, so the next seen step absorbs
        // its time: lines at 2.0, 5.5, unseen, 9.0 give 2.0, 3.5, -1.0, 3.5.
        for (int step = 0; step < stepCount; step++) {
            const double at = r.stepSeen[slowestIndex][size_t(step)];
            parts << QString("%1 %2 s").arg(steps[step].name).arg(at >= 0 ? at - previous : -1.0, 0, 'f', 1);
            if (at >= 0)
                previous = at;
        }
        // Collected and printed after the table, so the table's rows stay together.
        stepLines << QString("%1 products, the slowest: %2").arg(products).arg(parts.join(", "));
        std::fflush(stdout);
    }
    for (const QString &line : stepLines)
        std::printf("%s\n", qPrintable(line));
    return 0;
}
