#include "shell/start_mode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>
#endif

namespace corvane {

#ifdef Q_OS_LINUX
namespace {

// The previous image's children, handed over for reaping.
constexpr const char* kChildrenVariable = "CORVANE_CHILDREN_TO_REAP";

// This process's children now: the web engine's processes of a run that has just ended. They end
// only once their channels to us close, which is at the exec; nobody in the new image would wait
// for them (two zombies more per switch otherwise).
std::string children_of_this_process() {
    std::string list;
    const std::string self = std::to_string(getpid());
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(
             "/proc", std::filesystem::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(name_end + 1));
        std::string state;
        std::string parent;
        fields >> state >> parent;
        if (parent == self)
            list += (list.empty() ? "" : ",") + name;
    }
    return list;
}

// Waits, off every other thread, for exactly the children the previous image named: never for
// one this image starts, whose end its starter waits for.
void reap_children_of_previous_image() {
    const char* value = std::getenv(kChildrenVariable);
    if (value == nullptr)
        return;
    std::vector<pid_t> children;
    std::istringstream list(value);
    for (std::string pid; std::getline(list, pid, ',');) {
        if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos)
            children.push_back(static_cast<pid_t>(std::stol(pid)));
    }
    unsetenv(kChildrenVariable);
    if (children.empty())
        return;
    std::thread([children] {
        for (const pid_t child : children) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }).detach();
}

}  // namespace
#endif

StartMode take_start_mode() {
#ifdef Q_OS_LINUX
    reap_children_of_previous_image();
#endif
    const QByteArray value = qgetenv(kHandOverVariable);
    qunsetenv(kHandOverVariable);
    return parse_start_mode(value.isNull() ? nullptr : value.constData());
}

QString program_for(StartMode mode) {
#ifdef Q_OS_WIN
    const QString suffix = QStringLiteral(".exe");
#else
    const QString suffix;
#endif
    const QDir folder(QCoreApplication::applicationDirPath());
    if (mode != StartMode::TrayOnly)
        return folder.filePath(QStringLiteral("corvane") + suffix);
    // Without corvane-tray (a copy of corvane alone, say), tray-only runs in this program started
    // again: the image's replacement is what ends the web engine's processes.
    const QString tray = folder.filePath(QStringLiteral("corvane-tray") + suffix);
    return QFileInfo(tray).isExecutable() ? tray : QCoreApplication::applicationFilePath();
}

#ifdef Q_OS_LINUX

bool start_again(StartMode mode, const QString& program) {
    const std::string name(start_mode_name(mode));
    // Ended already, or ending at the exec: the new image reaps them.
    if (const std::string children = children_of_this_process(); !children.empty())
        setenv(kChildrenVariable, children.c_str(), 1);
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
    const QByteArray path = QFile::encodeName(program);
    QByteArray program_name = QFile::encodeName(QFileInfo(program).fileName());
    char* const argv[] = {program_name.data(), nullptr};
    execv(path.constData(), argv);
    std::cerr << "corvane: cannot start again as " << name << " (" << path.constData()
              << "): " << std::strerror(errno) << "\n";
    keep_instance_lock_across_exec(false);
    unsetenv(kHandOverVariable);
    unsetenv(kChildrenVariable);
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
