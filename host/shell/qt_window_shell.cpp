#include "shell/qt_window_shell.h"

#include <QEvent>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScriptCollection>

#include "core/desktop/first_screen.h"
#include "shell/app_origin.h"
#include "shell/app_page.h"
#include "shell/asset_scheme.h"
#include "shell/host_bridge.h"
#include "shell/main_window.h"
#include "shell/qt_path.h"

namespace corvane {

PackedTable packed_front_end();

namespace {

QString read_resource(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

QString from_view(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The page's host object, ready before any of the page's own scripts run, with the first
// screen's data (`first_screen`, or null for none).
QWebEngineScript bridge_script(const nlohmann::json& first_screen) {
    static const std::string bridge =
        read_resource(QStringLiteral(":/corvane/bridge.js")).toStdString();
    const Result<std::string> filled = with_first_screen(bridge, first_screen);
    QWebEngineScript script;
    script.setName(QStringLiteral("corvane-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    // The resource is built in; without its placeholder the page still works, by asking.
    script.setSourceCode(read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) +
                         QString::fromStdString(filled.ok() ? filled.value() : bridge));
    return script;
}

// Tells the sequence when the window shows and hides; a minimized window is not hidden.
class VisibilityWatch final : public QObject {
  public:
    VisibilityWatch(QWidget& window, DesktopEvents& events)
        : QObject(&window), window_(window), events_(events) {
        window_.installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_) {
            if (event->type() == QEvent::Show)
                events_.on_window_shown();
            else if (event->type() == QEvent::Hide && !window_.isVisible())
                events_.on_window_hidden();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QWidget& window_;
    DesktopEvents& events_;
};

}  // namespace

QtWindowShell::QtWindowShell() = default;

QtWindowShell::~QtWindowShell() {
    drop_page();
}

Result<void> QtWindowShell::make_page(const PageSetup& setup) {
    const QPixmap icon_image(QStringLiteral(":/corvane/icon-32.png"));
    if (icon_image.isNull())
        return fail(kMissingAppIcon);

    // A named profile keeps the page's localStorage between runs; should the cache's folder be
    // unknown, the web engine keeps its own default cache place.
    profile_ = new QWebEngineProfile(QStringLiteral("corvane"));
    profile_->setPersistentStoragePath(path_to_qstring(setup.storage_dir));
    if (setup.cache_dir)
        profile_->setCachePath(path_to_qstring(*setup.cache_dir));
    profile_->installUrlSchemeHandler(kAppScheme,
                                      new AssetSchemeHandler(packed_front_end(), profile_));

    page_ = new AppPage(profile_, setup.url_opener);
    auto* channel = new QWebChannel(page_);
    AppPage* page = page_;
    bridge_ = new HostBridge(
        setup.commands, [page] { return is_app_origin(page->url()); }, channel);
    channel->registerObject(QStringLiteral("corvaneHost"), bridge_);
    page_->setWebChannel(channel);

    window_ = new MainWindow(QIcon(icon_image));
    window_->setPage(page_);
    window_->set_close_handler([this] { return events().on_close_requested(); });
    new VisibilityWatch(*window_, events());

    DesktopEvents& events = this->events();
    QObject::connect(bridge_, &HostBridge::connectPendingChanged, bridge_,
                     [&events](bool pending) { events.on_page_connect_pending(pending); });
    QObject::connect(bridge_, &HostBridge::pageListening, bridge_, [&events](const QString& event) {
        events.on_page_listening(event.toStdString());
    });
    page_->set_before_dialog([&events] { events.on_page_wants_window(); });
    QObject::connect(bridge_, &HostBridge::showWindowAsked, bridge_,
                     [&events] { events.on_page_wants_window(); });
    return {};
}

void QtWindowShell::load_page(const nlohmann::json& first_screen) {
    const QWebEngineScript first_bridge = bridge_script(first_screen);
    profile_->scripts()->insert(first_bridge);
    // The data describe this start only: a later document of the page (a reload) asks instead.
    QWebEngineProfile* profile = profile_;
    QObject::connect(page_, &QWebEnginePage::loadFinished, profile_, [profile, first_bridge] {
        if (profile->scripts()->remove(first_bridge))
            profile->scripts()->insert(bridge_script(nullptr));
    });
    page_->load(app_entry_url());
}

void QtWindowShell::drop_page() {
    // The page goes before its profile, which writes the page's storage out as it closes.
    delete window_;
    delete page_;
    delete profile_;
    window_ = nullptr;
    page_ = nullptr;
    bridge_ = nullptr;
    profile_ = nullptr;
}

void QtWindowShell::show() {
    if (window_)
        window_->show();
}

void QtWindowShell::unminimize() {
    if (window_)
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void QtWindowShell::focus() {
    if (!window_)
        return;
    window_->raise();
    window_->activateWindow();
}

void QtWindowShell::hide() {
    if (window_)
        window_->hide();
}

void QtWindowShell::minimize() {
    if (window_)
        window_->showMinimized();
}

bool QtWindowShell::window_visible() const {
    return window_ != nullptr && window_->isVisible();
}

void QtWindowShell::broadcast(std::string_view event, std::string_view payload_json) {
    if (bridge_)
        bridge_->broadcast(from_view(event), from_view(payload_json));
}

void QtWindowShell::allow_close() {
    if (window_)
        window_->allow_close();
}

}  // namespace corvane
