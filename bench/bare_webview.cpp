// The least a Qt WebEngine program can do: one 480 x 720 window whose web view shows a one-line
// page served from a custom scheme. Corvane's start-up and memory are measured against it.
// With --channel the page also gets a QWebChannel object whose one method answers at once: the
// floor of a page-to-host round trip, for comparison with corvane's bridge.

#include <QApplication>
#include <QBuffer>
#include <QFile>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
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

class Echo : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;
    Q_INVOKABLE QString invoke(const QString&, const QString&) {
        return QStringLiteral("{\"ok\":true,\"value\":false}");
    }
};

void add_channel(QWebEngineView& view) {
    QFile library(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    library.open(QIODevice::ReadOnly);
    QWebEngineScript script;
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setSourceCode(QString::fromUtf8(library.readAll()) +
                         QStringLiteral("window.echoReady = new Promise((resolve) => new "
                                        "QWebChannel(qt.webChannelTransport, (c) => "
                                        "resolve(c.objects.echo)));"));
    view.page()->scripts().insert(script);
    auto* channel = new QWebChannel(view.page());
    channel->registerObject(QStringLiteral("echo"), new Echo(channel));
    view.page()->setWebChannel(channel);
}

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
    if (QApplication::arguments().contains(QStringLiteral("--channel")))
        add_channel(view);
    view.setWindowTitle(QStringLiteral("bare_webview"));
    view.setFixedSize(480, 720);
    view.load(QUrl(QStringLiteral("bare://page/index.html")));
    view.show();
    return app.exec();
}

#include "bare_webview.moc"
