#include "firmware/threadfiledownloader.h"

#include <QLabel>
#include <QProgressBar>

ThreadFileDownloader::ThreadFileDownloader(QProgressBar* progressBar, QLabel* stateLabel)
{
    // One image for a line of products: each image is downloaded once and kept.
    useCache(ImageCache::defaultFolder());
    // The download runs on another thread, so these connections are queued.
    if (progressBar)
        connect(this, &MultiPartDownload::setProgressBarValue, progressBar, &QProgressBar::setValue);
    if (stateLabel)
        connect(this, &MultiPartDownload::setStateLabel, stateLabel, &QLabel::setText);
}

bool ThreadFileDownloader::TestDownload(int parts, const LogSink& log)
{
    return run(parts, log);
}
