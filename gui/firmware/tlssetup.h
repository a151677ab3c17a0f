#pragma once

// TLS at start-up: report what the program was built and runs with, and trust the
// certificates named by SSL_CERT_FILE the way curl and OpenSSL do (Qt ignores it).
namespace TlsSetup {

void reportSupport();
// Returns how many certificates were added to the default configuration.
int trustCertificatesFromEnvironment();

} // namespace TlsSetup
