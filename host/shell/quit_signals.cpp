/*
 * Turns SIGTERM and SIGINT into a plain call of quit on the event loop. The handler writes a byte
 * to a pipe, a notifier wakes on its read end, and the callback runs outside signal context. Both
 * public functions share the pipe, so a signal caught but not yet acted on can be recovered.
 */
#include "shell/quit_signals.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <csignal>
#endif

namespace corvane {

#ifdef Q_OS_UNIX
namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
    const char byte = 1;
    (void)!write(signal_pipe[1], &byte, 1);
}

}  // namespace

// A signal handler may do almost nothing: it writes to a pipe that the event loop watches.
void quit_on_termination_signals(QObject* parent, std::function<void()> quit) {
    // Non-blocking, so the drain loops end on an empty pipe and the handler can't hang on a full
    // one.
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [quit] {
        char byte = 0;
        while (read(signal_pipe[0], &byte, 1) > 0) {
        }
        quit();
    });
    struct sigaction action = {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Comes last: a signal held pending is delivered at once and must find the handler installed.
    sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

void hold_termination_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before draining, so that the signal raised below stays pending instead of running
    // the handler.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    char byte = 0;
    bool came = false;
    while (signal_pipe[0] >= 0 && read(signal_pipe[0], &byte, 1) > 0) came = true;
    // Several bytes become one SIGTERM, even where SIGINT came.
    if (came)
        raise(SIGTERM);
}
#else
// Windows ends a windowed program with WM_CLOSE / WM_ENDSESSION, which reach Qt's own exit path.
void quit_on_termination_signals(QObject*, std::function<void()>) {}
void hold_termination_signals() {}
#endif

}  // namespace corvane
