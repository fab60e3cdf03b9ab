#include "shell/app_page.h"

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
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                const QString url = request.requestedUrl().toString(QUrl::FullyEncoded);
                if (may_open_externally(url)) {
                    (void)opener_.open_url(url.toStdString());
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
