// Wall time, CPU time and peak RSS of getting an image over HTTPS and checking its MD5:
// our multi-part download + merge + digest check, curl + md5sum, and
// aria2c -x10 -s10 + md5sum, each run as a child process, side by side. Twice: from local
// nginx (256 MiB by default), where one stream is as fast as it gets, and from a server that
// behaves like a CDN edge (64 MiB by default: 4 MiB/s per connection, 50 ms to the first
// byte), where ten connections are what the parts are for.
//
//   bench_image_download [runs] [loopback MiB] [edge MiB]   (0 MiB leaves a run out)
#include "firmware/md5check.h"
#include "firmware/multipartdownload.h"
#include "firmware/tlssetup.h"
#include "testservers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double seconds = 0;
    long peakKb = 0;
    long idleKb = 0;       // our child only: resident size right before the download
    double workSeconds = 0; // our child only: from the start of the download to the digest verdict
    double cpuSeconds = 0;
    bool ok = false;
};

// Reads the VmRSS line of /proc/self/status and returns the number after the label, which the
// kernel gives in kB; 0 when no such line is found.
long residentKb()
{
    QFile status("/proc/self/status");
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    // A zero here also means report() will not print an above-idle figure, since it takes a zero
    // idle size as a run that is not ours.
    return 0;
}

// Child mode: download, merge and check as the upgrade worker does (on a pool thread).
int runVelmarChild(const QString& url, const QString& target, const QString& md5, const QString& resultFile)
{
    // The parent sets SSL_CERT_FILE to the test servers' CA before forking, so this child inherits
    // it and can reach the local HTTPS servers.
    TlsSetup::trustCertificatesFromEnvironment();
    MultiPartDownload download;
    download.m_downloadUrl = url;
    download.m_savePath = target;
    // A minimal version index holding only the expected digest, under CurrentVersion, then Kv012,
    // then md5, handed to checkImageMd5 together with the Kv012 key.
    const QJsonObject index{{"CurrentVersion", QJsonObject{{"Kv012", QJsonObject{{"md5", md5}}}}}};
    // Taken before any download work so the parent can subtract it from the child's peak RSS and
    // see what the download itself added.
    const long idleKb = residentKb();

    const LogSink quiet = [](const QString&) {};
    QElapsedTimer clock;
    clock.start();
    // Download first, then the digest check; with && the check is skipped when the download fails.
    // The 10 matches aria2c's -x10 -s10 below.
    QFuture<bool> work = QtConcurrent::run([&] {
        return download.run(10, quiet) && checkImageMd5(target, index, "Kv012", quiet);
    });
    QFutureWatcher<bool> watcher;
    // The main thread waits in the event loop until the watcher's finished signal quits it.
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, qApp, &QCoreApplication::quit);
    watcher.setFuture(work);
    QCoreApplication::exec();
    QFile result(resultFile);
    result.open(QIODevice::WriteOnly);
    // The parent reads this as two space-separated fields, idle kB and seconds from the start of
    // the download to the digest verdict; for example "41236 3.52".
    result.write(QByteArray::number(qlonglong(idleKb)) + " " + QByteArray::number(clock.nsecsElapsed() / 1e9));
    // Exit status 0 only when both the download and the check succeeded; runChild turns that into
    // Sample::ok.
    return work.result() ? 0 : 1;
}

// The children's diagnostics go to stderrPath, out of the report's way.
Sample runChild(const QStringList& command, const QString& stderrPath)
{
    QElapsedTimer clock;
    // Started before fork, so wall time includes exec and the child's start-up as well as the
    // work.
    clock.start();
    const pid_t pid = fork();
    if (pid == 0) {
        // O_APPEND lets every child of every run add to the same log without overwriting another's
        // lines.
        const int log = ::open(QFile::encodeName(stderrPath).constData(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, STDERR_FILENO);
        // The QByteArrays stay alive here so the char pointers pushed into argv remain valid until
        // execvp.
        std::vector<QByteArray> storage;
        for (const QString& part : command)
            storage.push_back(part.toLocal8Bit());
        std::vector<char*> argv;
        for (QByteArray& part : storage)
            argv.push_back(part.data());
        argv.push_back(nullptr);
        // execvp searches PATH, so both "sh" and this binary's own path work; 127 on failure makes
        // the sample count as failed.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // The CPU times from wait4 include the processes the child waited for, so for the sh -c runs
    // they cover curl or aria2c and md5sum too.
    wait4(pid, &status, 0, &usage);
    Sample sample;
    sample.seconds = clock.nsecsElapsed() / 1e9;
    sample.peakKb = usage.ru_maxrss;
    sample.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
                        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal is not WIFEXITED and so counts as a failure.
    sample.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return sample;
}

// A fixed seed gives the same bytes for the same size on every call. It writes 1 MiB blocks and
// cuts the last one short: 2.5 MiB is written as 1, 1 and 0.5 MiB.
void writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator generator(2024);
    for (qint64 written = 0; written < size; written += block.size()) {
        // fillRange counts 32-bit words, so one 1 MiB block takes 262144 of them.
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        file.write(block.constData(), std::min<qint64>(block.size(), size - written));
    }
}

// Sorts its own copy by wall time; with an even count it takes the upper middle, so four samples
// give index 2.
double medianSeconds(std::vector<Sample> samples)
{
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    return samples[samples.size() / 2].seconds;
}

void report(const char* name, std::vector<Sample> samples)
{
    // After sorting by wall time, front, middle and back are the minimum, median and maximum runs.
    std::sort(samples.begin(), samples.end(), [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
    long peak = 0, aboveIdle = 0;
    double cpu = 0;
    std::vector<double> work;
    bool allOk = true;
    for (const Sample& s : samples) {
        peak = std::max(peak, s.peakKb);
        aboveIdle = std::max(aboveIdle, s.peakKb - s.idleKb);
        allOk = allOk && s.ok;
        // Each run adds its share, so cpu ends as the mean over the runs, while peak and aboveIdle
        // are maxima over them.
        cpu += s.cpuSeconds / samples.size();
        work.push_back(s.workSeconds);
    }
    // Sorted on its own, since the order by wall time need not be the order by work time.
    std::sort(work.begin(), work.end());
    std::printf("%-28s wall min %5.2f s, median %5.2f s, max %5.2f s; CPU %5.2f s; peak RSS %6.1f MiB", name,
                samples.front().seconds, samples[samples.size() / 2].seconds, samples.back().seconds, cpu,
                peak / 1024.0);
    // Only our child's samples have idleKb above zero; for curl and aria2c this second line is
    // skipped. Either way the printf below ends the line.
    if (samples.front().idleKb > 0)
        std::printf(" (%.1f MiB above idle)\n%-28s in process, download to verdict: min %5.2f s, median %5.2f s, "
                    "max %5.2f s",
                    aboveIdle / 1024.0, "", work.front(), work[work.size() / 2], work.back());
    std::printf("%s\n", allOk ? "" : "  FAILED RUNS");
}

bool allSucceeded(const std::vector<Sample>& samples)
{
    return std::all_of(samples.begin(), samples.end(), [](const Sample& s) { return s.ok; });
}

// "0.80 x <name>", or why there is no ratio: a failed run (a tool that is missing, say) has
// a time that means nothing.
QString ratio(const std::vector<Sample>& ours, const std::vector<Sample>& theirs, const char* name)
{
    // Below 1 means ours was faster: medians of 4.0 s and 5.0 s give "0.80 x curl + md5sum".
    if (!allSucceeded(ours))
        return QString("no ratio to %1: our runs failed").arg(name);
    if (!allSucceeded(theirs))
        return QString("no ratio to %1: its runs failed").arg(name);
    return QString("%1 x %2").arg(medianSeconds(ours) / medianSeconds(theirs), 0, 'f', 2).arg(name);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The benchmark re-runs its own binary with this flag; six arguments are the program, the
    // flag, URL, target, digest and result path.
    if (args.size() == 6 && args.at(1) == "--velmar-child")
        return runVelmarChild(args.at(2), args.at(3), args.at(4), args.at(5));

    const int runs = args.size() > 1 ? args.at(1).toInt() : 5;
    // Sizes are given in MiB and turned into bytes, so the default 256 becomes 268435456.
    const qint64 loopbackSize = (args.size() > 2 ? args.at(2).toLongLong() : 256) * 1048576;
    const qint64 edgeSize = (args.size() > 3 ? args.at(3).toLongLong() : 64) * 1048576;

    TestServers servers;
    const QString error = servers.start();
    if (!error.isEmpty()) {
        std::fprintf(stderr, "servers: %s\n", qPrintable(error));
        return 1;
    }
    // Set before any child is forked, so the child running our download trusts the test CA through
    // its environment.
    qputenv("SSL_CERT_FILE", servers.caFile().toLocal8Bit());
    QTemporaryDir work;

    // Each contender runs in turn on every run, so a slow spell on the machine touches all three
    // rather than one.
    const auto compare = [&](const QString& name, qint64 size, const QString& url) {
        writeRandomFile(servers.wwwDir() + "/" + name, size);
        const QString md5 = md5Check::instance()->fileMd5(servers.wwwDir() + "/" + name);
        const QString target = work.filePath("dev.img");
        const QString childLog = work.filePath("children.log");
        std::vector<Sample> velmar, curl, aria2;
        for (int run = 0; run < runs; ++run) {
            // Removed before each contender, so no tool finds a file left by the one before it.
            QFile::remove(target);
            Sample ours = runChild({QCoreApplication::applicationFilePath(), "--velmar-child", url, target, md5,
                                    work.filePath("result")},
                                   childLog);
            QFile result(work.filePath("result"));
            result.open(QIODevice::ReadOnly);
            const QList<QByteArray> fields = result.readAll().split(' ');
            // value() yields an empty field when the result file is missing or short, which reads
            // as 0.
            ours.idleKb = fields.value(0).toLong();
            ours.workSeconds = fields.value(1).toDouble();
            velmar.push_back(ours);

            QFile::remove(target);
            // grep -q '^<md5> ' succeeds only if md5sum's output starts with the expected digest
            // and a space, so the shell's exit status is the verdict.
            curl.push_back(runChild({"sh", "-c",
                                     QString("curl -s --cacert '%1' -o '%2' '%3' && md5sum '%2' | grep -q '^%4 '")
                                         .arg(servers.caFile(), target, url, md5)},
                                    childLog));

            QFile::remove(target);
            // aria2c writes into the work folder as dev.img, which is the same file as target, so
            // md5sum checks what it downloaded.
            aria2.push_back(runChild(
                {"sh", "-c",
                 QString("aria2c -q -x10 -s10 --file-allocation=none --allow-overwrite=true --ca-certificate='%1' "
                         "-d '%2' -o dev.img '%3' && md5sum '%4' | grep -q '^%5 '")
                     .arg(servers.caFile(), work.path(), url, target, md5)},
                childLog));
        }
        report("multi-part + merge + MD5", velmar);
        report("curl + md5sum", curl);
        report("aria2c -x10 -s10 + md5sum", aria2);
        std::printf("%-28s %s; %s\n\n", "ours (median wall):", qPrintable(ratio(velmar, curl, "curl + md5sum")),
                    qPrintable(ratio(velmar, aria2, "aria2c + md5sum")));
        std::fflush(stdout);
    };

    // A size of 0 MiB leaves that run out.
    if (loopbackSize > 0) {
        std::printf("%lld MiB image over HTTPS from nginx on 127.0.0.1, %d runs each\n", loopbackSize / 1048576, runs);
        compare("image.img", loopbackSize, servers.nginxOrigin() + "/image.img");
    }
    if (edgeSize > 0) {
        std::printf("%lld MiB image over HTTPS from a CDN-like edge on 127.0.0.1 (4 MiB/s per connection, "
                    "50 ms to the first byte), %d runs each\n",
                    edgeSize / 1048576, runs);
        // 4194304 is 4 × 1048576 bytes per second, and 0.05 s is the 50 ms to the first byte.
        compare("edge.img", edgeSize, servers.faultOrigin() + "/edge.img?rate=4194304&firstbyte=0.05");
    }
    return 0;
}
