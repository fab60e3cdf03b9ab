#pragma once
// How one run of the application ended: with an exit status, or with a request to start the
// program again in another mode.

#include <QCryptographicHash>
#include <QString>
#include <filesystem>
#include <optional>

#include "core/desktop/hand_over.h"
#include "shell/qt_path.h"

namespace corvane {

struct RunEnd {
    int status = 0;
    std::optional<StartMode> next;
    // The program that runs the next mode (see program_for).
    QString program;
};

// One name per user data folder, so two users of one machine each get their own instance.
inline QString instance_name(const std::filesystem::path& data_dir) {
    const QByteArray hash =
        QCryptographicHash::hash(path_to_qstring(data_dir).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("corvane-") + QString::fromLatin1(hash.toHex().left(16));
}

}  // namespace corvane
