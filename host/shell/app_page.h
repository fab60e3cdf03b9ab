#pragma once
// The main window's page: it stays on the app's own origin, and opens the allowed kinds of
// "_blank" links with the system's default handler.

#include <QWebEnginePage>
#include <functional>

#include "platform/platform.h"

namespace corvane {

// Addresses a page may hand to the system: mail, phone and web links.
bool may_open_externally(const QString& url);

class AppPage : public QWebEnginePage {
    Q_OBJECT

  public:
    AppPage(QWebEngineProfile* profile, UrlOpener& opener, QObject* parent = nullptr);

    // Runs before the page's alert dialog opens.
    void set_before_dialog(std::function<void()> before) { before_dialog_ = std::move(before); }

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    void javaScriptAlert(const QUrl& origin, const QString& text) override;

  private:
    UrlOpener& opener_;
    std::function<void()> before_dialog_;
};

}  // namespace corvane
