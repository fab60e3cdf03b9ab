// The least a Qt WebEngine program can do: one 480 x 720 window whose web view shows a one-line
// page served from a custom scheme. Corvane's start-up and memory are measured against it.

#include <QApplication>
#include <QBuffer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

namespace {

class OneLinePage : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        auto* body = new QBuffer(job);
        body->setData(QByteArrayLiteral("<!doctype html><p id=line>bare</p>"));
        body->open(QIODevice::ReadOnly);
        job->reply(QByteArrayLiteral("text/html"), body);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Registered the way corvane registers its own scheme, so both pay the same.
    QWebEngineUrlScheme scheme("bare");
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalAccessAllowed |
                    QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("bare_webview"));

    QWebEngineView view;
    view.page()->profile()->installUrlSchemeHandler("bare", new OneLinePage(&view));
    view.setWindowTitle(QStringLiteral("bare_webview"));
    view.setFixedSize(480, 720);
    view.load(QUrl(QStringLiteral("bare://page/index.html")));
    view.show();
    return app.exec();
}
