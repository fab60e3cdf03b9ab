#pragma once
// What both Qt programs do for the run sequence (core/desktop/run_sequence.h): the one instance,
// the quit hooks, the tray, the UI thread's queue, the timer and the loop. The window and its
// page are the program's own (qt_window_shell.h; none in corvane-tray).

#include <QObject>
#include <QTimer>
#include <memory>

#include "core/desktop/desktop_shell.h"
#include "shell/single_instance.h"
#include "shell/tray_icon.h"

namespace corvane {

class QtDesktopShell : public DesktopShell {
  public:
    QtDesktopShell();
    ~QtDesktopShell() override;

    void attach(DesktopEvents& events) override { events_ = &events; }
    std::filesystem::path program_file() const override;
    Result<bool> claim_instance(const InstanceClaim& claim) override;
    Result<void> answer_later_launches() override;
    void hook_quit() override;
    bool tray_available() const override;
    void show_tray() override;
    void show_tray_state(const TrayView& view) override;
    void post(std::function<void()> task) override;
    void start_timer(std::chrono::milliseconds delay) override;
    void stop_timer() override;
    int run_loop() override;
    void exit_application(int status) override;

  protected:
    DesktopEvents& events() { return *events_; }
    // The window may close from here on without asking the sequence: the run is ending.
    virtual void allow_close() {}

  private:
    DesktopEvents* events_ = nullptr;
    // What posted tasks run in: tasks left when it goes are dropped.
    QObject context_;
    QTimer timer_;
    std::unique_ptr<SingleInstance> instance_;
    std::unique_ptr<TrayIcon> tray_;
};

}  // namespace corvane
