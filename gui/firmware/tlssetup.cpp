/*
 * Start-up TLS helpers. reportSupport() logs the TLS library Qt was built with and the one it runs
 * with. trustCertificatesFromEnvironment() adds the PEM certificates of the file named by
 * SSL_CERT_FILE to the default SSL configuration, which sockets take when they are made, so it has
 * to run before any request.
 */
#include "firmware/tlssetup.h"

#include <QDebug>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace TlsSetup {

void reportSupport()
{
    qDebug() << "QSslSocket=" << QSslSocket::sslLibraryBuildVersionString();
    qDebug() << (QSslSocket::supportsSsl() ? "true" : "false") << QSslSocket::sslLibraryBuildVersionString()
             << QSslSocket::sslLibraryVersionString();
    if (QSslSocket::supportsSsl())
        qDebug() << "SSL is supported!";
    else
        qCritical() << "SSL is not supported!";
}

int trustCertificatesFromEnvironment()
{
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    // When SSL_CERT_FILE is unset or TLS is unavailable, the configuration is not touched.
    if (file.isEmpty() || !QSslSocket::supportsSsl())
        return 0;
    const QList<QSslCertificate> certificates = QSslCertificate::fromPath(file, QSsl::Pem);
    // A file with no readable PEM certificate leaves the default configuration as it was.
    if (certificates.isEmpty()) {
        qWarning() << "SSL_CERT_FILE holds no PEM certificate:" << file;
        return 0;
    }
    // Setting CA certificates switches off the system store's on-demand loading, so
    // the system roots are listed explicitly beside the added ones.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + certificates);
    QSslConfiguration::setDefaultConfiguration(configuration);
    qDebug() << "Trusting" << certificates.size() << "certificate(s) from SSL_CERT_FILE" << file;
    return certificates.size();
}

} // namespace TlsSetup
