#include "shell/start_mode.h"

#include <QProcess>
#include <QtGlobal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/instance_lock.h"
#include "shell/quit_signals.h"

#ifdef Q_OS_LINUX
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#endif

namespace corvane {

StartMode take_start_mode() {
    const QByteArray value = qgetenv(kHandOverVariable);
    qunsetenv(kHandOverVariable);
    return parse_start_mode(value.isNull() ? nullptr : value.constData());
}

#ifdef Q_OS_LINUX

namespace {

// The web engine's processes are this process's children: ended with the run, they are reaped
// here, as the new image would never wait for them (two zombies more per switch otherwise).
// Bounded: a child that does not end in time is left to the new image.
void reap_ended_children() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped > 0)
            continue;
        if (reaped < 0 || std::chrono::steady_clock::now() >= deadline)
            return;  // ECHILD: none left
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool start_again(StartMode mode, const QString&) {
    const std::string name(start_mode_name(mode));
    reap_ended_children();
    // A SIGTERM or SIGINT from here on, or one not yet acted on, ends the new image.
    hold_termination_signals();
    if (mode == StartMode::Normal) {
        unsetenv(kHandOverVariable);
    } else {
        setenv(kHandOverVariable, name.c_str(), 1);
    }
    // Whatever this run left open (the web engine's sockets and shared memory, the tray's X11
    // connection) must not live on in the new image.
    syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    // Except the instance lock: no other launch may slip in while the image is replaced.
    keep_instance_lock_across_exec(true);
    // No arguments: the user's start options belonged to the first start, and the new image
    // reads its mode from the variable alone.
    char program_name[] = "corvane";
    char* const argv[] = {program_name, nullptr};
    execv("/proc/self/exe", argv);
    std::cerr << "corvane: cannot start again as " << name << ": " << std::strerror(errno) << "\n";
    keep_instance_lock_across_exec(false);
    unsetenv(kHandOverVariable);
    return false;
}

#else

bool start_again(StartMode mode, const QString& program) {
    QProcess process;
    process.setProgram(program);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QString::fromLatin1(kHandOverVariable));
    if (mode != StartMode::Normal) {
        const std::string_view name = start_mode_name(mode);
        environment.insert(QString::fromLatin1(kHandOverVariable),
                           QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())));
    }
    process.setProcessEnvironment(environment);
    if (!process.startDetached()) {
        std::cerr << "corvane: cannot start again: " << process.errorString().toStdString() << "\n";
        return false;
    }
    return true;
}

#endif

}  // namespace corvane
