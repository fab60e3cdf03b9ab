#pragma once
// One application per user: a second launch hands over to the first and ends.
//
// The instance lock (platform/instance_lock/instance_lock.h) decides who runs, before anything
// else: of two launches however close, one takes it and the other hands over. The channel for the
// hand-over is a local socket (a named pipe on Windows) the holder makes under a name of its own in
// the owner- only instance folder, and publishes beside the lock; each end checks that the other
// runs as this user. No launch removes a socket it did not make.

#include <QCryptographicHash>
#include <QLocalServer>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "shell/qt_path.h"

namespace corvane {

// One name per user data folder, so two users of one machine each get their own instance.
inline QString instance_name(const std::filesystem::path& data_dir) {
    const QByteArray hash =
        QCryptographicHash::hash(path_to_qstring(data_dir).toUtf8(), QCryptographicHash::Sha256);
    return QStringLiteral("corvane-") + QString::fromLatin1(hash.toHex().left(16));
}

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    SingleInstance(std::filesystem::path folder, std::string name, QObject* parent = nullptr);

    // True when this process is the instance (it holds the lock, taken now or earlier in its
    // life); false when another runs and, if `activate`, took the hand-over (it brings its window
    // forward), so this one should end. A start again in another mode (`starting_again`) waits a
    // moment for the run before it to let go. Fails with a text for the user when another holds
    // the lock but never answers.
    Result<bool> claim(bool activate, bool starting_again);
    // Starts answering later launches; each hand-over calls `on_activate`. Fails with the
    // system's text when no channel could be made (later launches then cannot reach this one).
    Result<void> listen(std::function<void()> on_activate);

  private:
    // True once the running instance got the request for its window.
    bool hand_over();

    std::filesystem::path folder_;
    std::string name_;
    QLocalServer server_;
};

}  // namespace corvane
