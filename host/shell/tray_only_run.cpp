#include "shell/tray_only_run.h"

#include <QApplication>

#include "core/desktop/run_sequence.h"
#include "shell/build_settings.h"
#include "shell/qt_desktop_shell.h"
#include "shell/qt_path.h"
#include "shell/start_mode.h"

namespace corvane {
namespace {

// No window and no page: the tray alone.
class QtTrayOnlyShell final : public QtDesktopShell {
  public:
    Result<void> make_page(const PageSetup&) override { return fail("no page in tray-only"); }
    void load_page(const nlohmann::json&) override {}
    void drop_page() override {}
    bool drops_page_in_this_run() const override { return false; }
    void show() override {}
    void unminimize() override {}
    void focus() override {}
    void hide() override {}
    void minimize() override {}
    bool window_visible() const override { return false; }
    void broadcast(std::string_view, std::string_view) override {}
};

// Where this run is corvane's own, Qt WebEngine, linked in, makes every application create an
// OpenGL context at start, which loads the system's GL driver (with a software one, tens of MiB).
// Tray-only shows no GL at all, so the X11 GL integration is switched off for this run's start,
// unless the user chose one; the variable goes again before anything can inherit it.
class NoGlForThisStart {
  public:
    NoGlForThisStart() : set_(qEnvironmentVariableIsEmpty(kVariable)) {
        if (set_)
            qputenv(kVariable, "none");
    }
    void done() {
        if (set_)
            qunsetenv(kVariable);
        set_ = false;
    }
    ~NoGlForThisStart() { done(); }

  private:
    static constexpr const char* kVariable = "QT_XCB_GL_INTEGRATION";
    bool set_;
};

}  // namespace

FinishedRun run_tray_only() {
    int argc = 1;
    char program_name[] = "corvane";
    char* argv[] = {program_name, nullptr};
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(QStringLiteral("corvane"));
    NoGlForThisStart no_gl;
    QApplication app(argc, argv);
    no_gl.done();
    // Nothing is shown but the tray's menu: closing it must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);

    QtTrayOnlyShell shell;
    const RunOutcome outcome =
        run_desktop(shell, StartMode::TrayOnly, {}, {kContactUrl, kProbeUrl});
    return {outcome, outcome.next ? path_from_qstring(program_for(*outcome.next)) : fs::path()};
}

}  // namespace corvane
