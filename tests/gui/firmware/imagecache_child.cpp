// Another instance on the line, as the image cache sees it: fetches one image through the
// cache with the real downloader and prints its log lines, one per output line.
//   imagecache_child <cache folder> <image address> <digest> <target>
// Exit status 0 when the image is at the target, 1 when not, 2 on wrong arguments.
#include "firmware/multipartdownload.h"
#include "firmware/tlssetup.h"

#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 5) {
        QTextStream(stderr) << "usage: imagecache_child <cache folder> <image address> <digest> <target>\n";
        return 2;
    }
    // The test's certificate authority, as the program takes it at start-up.
    TlsSetup::trustCertificatesFromEnvironment();

    MultiPartDownload download;
    download.useCache(arguments.at(1));
    download.m_downloadUrl = arguments.at(2);
    download.m_imageMd5 = arguments.at(3);
    download.m_savePath = arguments.at(4);
    download.setPartRetryDelay(10);
    download.setProbeRetryDelay(10);
    QTextStream out(stdout);
    const bool ok = download.run(10, [&out](const QString& line) { out << line << Qt::endl; });
    return ok ? 0 : 1;
}
