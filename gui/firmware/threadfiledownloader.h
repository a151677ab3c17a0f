#pragma once

#include "firmware/multipartdownload.h"

class QLabel;
class QProgressBar;

// The main window's image downloader: a multi-part download whose status texts reach
// a label and whose log lines reach the main window's log.
class ThreadFileDownloader : public MultiPartDownload
{
    Q_OBJECT

public:
    ThreadFileDownloader(QProgressBar* progressBar, QLabel* stateLabel);

    // Blocks the calling thread (the upgrade worker's) until the image is at m_savePath.
    // The main window passes its own log sink.
    bool TestDownload(int parts, const LogSink& log);
};
