#pragma once
// The main window's page: it stays on the app's own origin, and opens the allowed kinds of
// "_blank" links with the system's default handler.

#include <QWebEnginePage>

#include "platform/platform.h"

namespace corvane {

// Addresses a page may hand to the system: mail, phone and web links.
bool may_open_externally(const QString& url);

class AppPage : public QWebEnginePage {
    Q_OBJECT

  public:
    AppPage(QWebEngineProfile* profile, UrlOpener& opener, QObject* parent = nullptr);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;

  private:
    UrlOpener& opener_;
};

}  // namespace corvane
