#include "firmware/multipartdownload.h"

#include "firmware/diskspace.h"
#include "firmware/filecopy.h"
#include "firmware/filedownloader.h"
#include "firmware/filesizefetcher.h"
#include "firmware/imagecache.h"
#include "firmware/retrypolicy.h"
#include "common/languageutilities.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSizeWaitMs = 20000;
constexpr int kWatchIntervalMs = 100;
constexpr int kSettledCheckMs = 5;
constexpr qint64 kMebibyte = 1048576;
const char kOneConnection[] = "The server ignores byte ranges: the image comes over one connection";

// Runs this thread's event loop for up to the given time, so that network data reaches
// the part files while we wait instead of piling up in memory. Returns early once
// `settled` holds, so the end of a wait is noticed at once.
template <typename Condition>
void serveEventsFor(int milliseconds, Condition settled)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (settled())
            loop.quit();
    });
    deadline.start(milliseconds);
    check.start(kSettledCheckMs);
    loop.exec();
}

} // namespace

MultiPartDownload::MultiPartDownload(QObject* parent) : QObject(parent) {}

MultiPartDownload::~MultiPartDownload() = default;

void MultiPartDownload::useCache(const QString& folder, const ImageCache::Limits& limits)
{
    m_cache = std::make_unique<ImageCache>(folder, limits);
}

bool MultiPartDownload::run(int parts, const LogSink& log)
{
    m_lackedSpace = false;
    showStatus("Current Status: Preparing download task...", "当前状态: 准备下载任务...");
    qDebug() << "准备下载任务...";
    log("Begin To Downloader Json: " + m_downloadUrl);
    if (m_downloadUrl.isEmpty()) {
        showStatus("Current Status: Error 1", "当前状态: 错误1");
        qDebug() << "url is null";
        log("ERR: Json url is null");
        return false;
    }
    if (!m_cache || !ImageCache::isDigest(m_imageMd5))
        return download(parts, log);

    // Another instance downloading the same image right now: wait for it, then take its copy.
    const std::unique_ptr<ImageCache::Lock> lock = m_cache->lock(m_imageMd5, log);
    switch (m_cache->copyTo(m_imageMd5, m_savePath, log)) {
    case ImageCache::Copy::Done:
        showStatus("Current Status: Download Completed", "当前状态: 完成下载");
        return true;
    case ImageCache::Copy::NoRoom:
        m_lackedSpace = true;
        showStatus("Current Status: Not Enough Disk Space", "当前状态: 磁盘空间不足");
        return false;
    case ImageCache::Copy::Failed:
        showStatus("Current Status: Error Occurred While Downloading File!", "当前状态: 下载文件发生错误!");
        return false;
    case ImageCache::Copy::NotThere:
        break;
    }
    if (!download(parts, log))
        return false;
    m_cache->keep(m_imageMd5, m_savePath, log);
    return true;
}

bool MultiPartDownload::download(int parts, const LogSink& log)
{
    // One pacer for the whole download: however many requests fail together, their
    // retries reach the server a few per second at most. One budget for all its parts:
    // when the server is down, one client asks it a bounded number of times in all.
    RetryPacer pacer(m_partRetryDelayMs / 4);
    RetryBudget partRetries(kPartRetryBudget);
    FileSizeFetcher probe(QUrl(m_downloadUrl, QUrl::TolerantMode));
    probe.setRetryDelay(m_probeRetryDelayMs);
    probe.setPacer(&pacer);
    probe.setDeadline(QDeadlineTimer(kSizeWaitMs));
    showStatus("Current Status: Waiting for server response...", "当前状态: 等待服务器返回...");
    qDebug() << "等待服务器返回...";
    probe.fetchFileSize();
    qDebug() << "Wait Servier Return File Size...";
    log("Wait Servier Return File Size...");

    QElapsedTimer clock;
    clock.start();
    const auto sizeSettled = [&] { return probe.m_fileSize > 0 || probe.hasGivenUp(); };
    while (!sizeSettled() && clock.elapsed() < kSizeWaitMs)
        serveEventsFor(kWatchIntervalMs, sizeSettled);
    if (probe.m_fileSize <= 0) {
        if (probe.hasGivenUp()) {
            showStatus("Current Status: Error Occurred While Downloading File!", "当前状态: 下载文件发生错误!");
        } else {
            qWarning() << "Timeout reached!";
            log("wait server return timeout!");
        }
        if (probe.lastFailure().isFailure())
            log(probe.lastFailure().line("Image size request"));
        return false;
    }

    const qint64 size = probe.m_fileSize;
    qDebug() << "AllDownloadFileSize: " << size;
    log("AllDownloadFileSize: " + QString::number(size));
    const QString folder = QFileInfo(m_savePath).absolutePath();
    if (!DiskSpace::hasRoomFor(folder, size)) {
        // Said before the first part is asked for: a full disk is no reason to load the server.
        m_lackedSpace = true;
        showStatus("Current Status: Not Enough Disk Space", "当前状态: 磁盘空间不足");
        log(DiskSpace::shortageLine(folder, size));
        return false;
    }
    showStatus("Current Status: Preparing to download...", "当前状态: 准备下载...");
    log("Begin Download now...");

    bool ranged = probe.acceptsRanges();
    if (!ranged)
        log(kOneConnection);
    startParts(ranged ? parts : 1, size, ranged, &pacer, &partRetries);
    const FileDownloader* failed = watchParts(size);
    if (failed && ranged && failed->lastFailure().kind == RequestFailure::IgnoresRanges) {
        // The probe was answered with a range, a part was not (another server behind the
        // same name, a proxy on the way): this server cannot be split either.
        ranged = false;
        log(kOneConnection);
        discardParts();
        startParts(1, size, ranged, &pacer, &partRetries);
        failed = watchParts(size);
    }
    if (failed) {
        showStatus("Current Status: Error Occurred While Downloading File!", "当前状态: 下载文件发生错误!");
        log(failed->lastFailure().line("Image download"));
        log("Download of " + QFileInfo(failed->savePath()).fileName() + " failed for good!");
        discardParts();
        return false;
    }
    if (!ranged) {
        // Without a length the body of one connection ends where the connection does.
        const qint64 received = QFileInfo(m_downloaders.constFirst()->savePath()).size();
        if (received != size) {
            showStatus("Current Status: Error Occurred While Downloading File!", "当前状态: 下载文件发生错误!");
            log(RequestFailure::ofKind(RequestFailure::ConnectionClosed, QUrl(m_downloadUrl, QUrl::TolerantMode))
                    .line("Image download")
                + QString(": %1 of %2 bytes").arg(received).arg(size));
            discardParts();
            return false;
        }
    }

    showStatus("Current Status: Download Complete - Please Wait", "当前状态: 下载完成 - 稍后");
    qDebug() << "file.size(): " << QFileInfo(m_savePath).size();
    showStatus("Current Status: Merging Files...", "当前状态: 合并文件...");
    qDebug() << "开始合并文件";
    log("Now merge Files...");

    QStringList partPaths;
    for (const FileDownloader* part : std::as_const(m_downloaders))
        partPaths << part->savePath();
    const bool merged = mergeExeFiles(partPaths, m_savePath);
    discardParts();

    if (merged) {
        qDebug() << "合并完成";
        showStatus("Current Status: Download Completed", "当前状态: 完成下载");
        log("merge Files Success");
    } else {
        qDebug() << "合并失败";
        showStatus("Current Status: File Merging Failed", "当前状态: 合并文件失败");
        log("merge Files Failed!");
    }
    return merged;
}

void MultiPartDownload::startParts(int parts, qint64 size, bool ranged, RetryPacer* pacer, RetryBudget* budget)
{
    parts = std::max(parts, 1);
    const QUrl url(m_downloadUrl, QUrl::TolerantMode);
    const qint64 partSize = size / parts;
    const qint64 remainder = size % parts;
    for (int i = 0; i < parts; ++i) {
        const qint64 start = i * partSize;
        const qint64 end = start + partSize + (i == parts - 1 ? remainder : 0);
        qDebug() << "第" << i << "轮";
        qDebug() << "开始: " << start;
        qDebug() << "结束: " << end;
        // An image smaller than the part count leaves parts without bytes; a range end
        // of 0 would ask for the whole file, so they get no downloader at all.
        if (start == end)
            continue;
        auto* part = new FileDownloader(url, m_savePath + "packet_" + QString::number(i));
        part->setRetryDelay(m_partRetryDelayMs);
        part->setPacer(pacer);
        part->setBudget(budget);
        // A range end of 0 asks for the whole file, resumable where the server allows.
        part->m_rangeStart = ranged ? start : 0;
        part->m_rangeEnd = ranged ? end : 0;
        m_downloaders << part;
        part->start();
    }
}

const FileDownloader* MultiPartDownload::watchParts(qint64 size)
{
    int percent = 0;
    const auto partsSettled = [this] {
        return std::all_of(m_downloaders.cbegin(), m_downloaders.cend(),
                           [](const FileDownloader* part) {
                               return part->m_state == FileDownloader::Finished;
                           })
               || std::any_of(m_downloaders.cbegin(), m_downloaders.cend(),
                              [](const FileDownloader* part) { return part->hasFailedForGood(); });
    };
    for (;;) {
        serveEventsFor(kWatchIntervalMs, partsSettled);

        bool done = !m_downloaders.isEmpty();
        for (const FileDownloader* part : std::as_const(m_downloaders)) {
            QCoreApplication::processEvents();
            if (part->m_state != FileDownloader::Finished) {
                done = false;
                break;
            }
        }
        qint64 sum = 0;
        for (const FileDownloader* part : std::as_const(m_downloaders)) {
            QCoreApplication::processEvents();
            sum += part->m_currentPackDownloadSize;
        }
        percent = percentOf(sum, size);
        emit setProgressBarValue(percent);
        emit setStateLabel(translated("Current Status: Downloading...", "当前状态: 正在下载 ")
                           + QString::number(sum / kMebibyte) + " / " + QString::number(size / kMebibyte)
                           + " MB/S");
        if (done)
            break;
        // A part out of retries never finishes: stop waiting for it.
        for (const FileDownloader* part : std::as_const(m_downloaders)) {
            if (part->hasFailedForGood())
                return part;
        }
    }
    qDebug() << "百分之: " << percent;
    return nullptr;
}

int MultiPartDownload::percentOf(qint64 done, qint64 size)
{
    return int(std::lround(double(done) * 100.0 / double(size)));
}

bool MultiPartDownload::mergeExeFiles(const QStringList& partPaths, const QString& target)
{
    // A first part beside the target becomes the target: a rename moves no byte.
    QStringList toCopy = partPaths;
    bool moved = false;
    if (!toCopy.isEmpty() && QFileInfo(toCopy.first()).absolutePath() == QFileInfo(target).absolutePath()
        && QFile::exists(toCopy.first())) {
        QFile::remove(target);
        moved = QFile::rename(toCopy.first(), target);
    }
    if (moved)
        toCopy.removeFirst();

    // Not in append mode, which the kernel's copy refuses: at the end of what was moved.
    QFile out(target);
    const QIODevice::OpenMode mode = moved ? QIODevice::ReadWrite : QIODevice::WriteOnly | QIODevice::Truncate;
    if (!out.open(mode | QIODevice::Unbuffered) || !out.seek(out.size())) {
        qWarning() << "Could not open target file for writing:" << target;
        return false;
    }
    for (const QString& path : std::as_const(toCopy)) {
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            qWarning() << "Could not open source file for reading:" << path;
            return false;
        }
        if (!FileCopy::append(in, out)) {
            qWarning() << "Could not copy" << path << "to" << target << ":" << in.errorString() << out.errorString();
            return false;
        }
        // A joined part goes at once, so the join needs room for one part beside the image,
        // not for the image twice.
        in.remove();
    }
    return true;
}

QString MultiPartDownload::translated(const QString& key, const QString& fallback)
{
    return LanguageUtilities::instance()->getTranslation(key, fallback, QString());
}

void MultiPartDownload::showStatus(const QString& key, const QString& fallback)
{
    emit setStateLabel(translated(key, fallback));
}

void MultiPartDownload::discardParts()
{
    // The parts live on this thread, which runs no event loop once we return.
    for (FileDownloader* part : std::as_const(m_downloaders)) {
        QFile::remove(part->savePath());
        delete part;
    }
    m_downloaders.clear();
}
