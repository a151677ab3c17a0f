#pragma once

#include <QString>

// The maker's content server: a built-in origin (scheme, host, port) that the
// environment variable VELMAR_CONTENT_SERVER overrides.
namespace ContentServer {

QString builtInOrigin();
QString origin();
QString firmwareIndexUrl();

} // namespace ContentServer
