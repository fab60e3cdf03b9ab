#include "shell/app_page.h"

#include <QThreadPool>
#include <QWebEngineNewWindowRequest>
#include <string>

#include "core/desktop/external_links.h"
#include "shell/app_origin.h"

namespace corvane {

bool may_open_externally(const QString& url) {
    const std::string text = url.toStdString();
    return may_open_externally(std::string_view(text));
}

AppPage::AppPage(QWebEngineProfile* profile, UrlOpener& opener, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(opener) {
    // New windows are never created: allowed links go to the system, the rest are dropped.
    connect(
        this, &QWebEnginePage::newWindowRequested, this,
        [this](QWebEngineNewWindowRequest& request) {
            const QString url = request.requestedUrl().toString(QUrl::FullyEncoded);
            // The opener may take a moment to say whether it failed: not on the window's
            // thread, and nobody is told here anyway.
            if (may_open_externally(url)) {
                QThreadPool::globalInstance()->start(
                    [&opener = opener_, link = url.toStdString()] { (void)opener.open_url(link); });
            }
        });
}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // The host object is for the app's own pages only, so no frame may leave the origin.
    return is_app_origin(url);
}

void AppPage::javaScriptAlert(const QUrl& origin, const QString& text) {
    if (before_dialog_)
        before_dialog_();
    QWebEnginePage::javaScriptAlert(origin, text);
}

}  // namespace corvane
