#pragma once
// The Qt program's window and page for the run sequence: a QWebEngineView with the app's page,
// its host object and its profile, on top of what both Qt programs share.

#include <QWebEngineScript>

#include "shell/qt_desktop_shell.h"

class QWebEngineProfile;

namespace corvane {

class AppPage;
class HostBridge;
class MainWindow;

class QtWindowShell final : public QtDesktopShell {
  public:
    QtWindowShell();
    ~QtWindowShell() override;

    Result<void> make_page(const PageSetup& setup) override;
    void load_page(const nlohmann::json& first_screen) override;
    void drop_page() override;
    // Qt WebEngine's processes end only with this process: tray-only is corvane-tray.
    bool drops_page_in_this_run() const override { return false; }

    void show() override;
    void unminimize() override;
    void focus() override;
    void hide() override;
    void minimize() override;
    bool window_visible() const override;
    void broadcast(std::string_view event, std::string_view payload_json) override;

  protected:
    void allow_close() override;

  private:
    QWebEngineProfile* profile_ = nullptr;
    AppPage* page_ = nullptr;
    HostBridge* bridge_ = nullptr;
    MainWindow* window_ = nullptr;
};

}  // namespace corvane
