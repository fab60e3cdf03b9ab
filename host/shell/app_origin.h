#pragma once
// The app's own origin. It never changes: the page's stored settings belong to it.

#include <QUrl>

namespace corvane {

inline constexpr const char* kAppScheme = "corvane";
inline constexpr const char* kAppHost = "app";

inline QUrl app_entry_url() {
    return QUrl(QStringLiteral("corvane://app/index.html"));
}

inline bool is_app_origin(const QUrl& url) {
    return url.scheme() == QLatin1String(kAppScheme) && url.host() == QLatin1String(kAppHost);
}

}  // namespace corvane
