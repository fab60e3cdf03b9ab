#include "shell/start_mode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/restart/restart.h"
#include "shell/qt_path.h"
#include "shell/quit_signals.h"

namespace corvane {

StartMode take_start_mode() {
    reap_children_of_previous_image();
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

bool start_again(StartMode mode, const QString& program) {
    const std::string name(start_mode_name(mode));
    // A SIGTERM or SIGINT from here on, or one not yet acted on, ends the new image.
    hold_termination_signals();
    if (mode == StartMode::Normal) {
        qunsetenv(kHandOverVariable);
    } else {
        qputenv(kHandOverVariable, QByteArray::fromStdString(name));
    }
    const Result<void> restarted = restart_as(path_from_qstring(program));
    if (restarted.ok())
        return true;
    std::cerr << "corvane: cannot start again as " << name << " ("
              << QFile::encodeName(program).constData() << "): " << restarted.error() << "\n";
    qunsetenv(kHandOverVariable);
    return false;
}

}  // namespace corvane
