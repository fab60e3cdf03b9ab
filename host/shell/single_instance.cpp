/*
 * Settles whether this process is the running instance and passes a later launch's request to the
 * one that is. The claim goes through the instance lock, with the hand-over given to it as a
 * callback. The two ends meet through the published channel address: listening writes it after the
 * server is up, and the hand-over in another process reads it, connects and sends one line. Both
 * ends check the peer's user before any request is sent or read.
 */
#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QLocalSocket>

#include "core/desktop/instance_claim.h"
#include "platform/instance_lock/instance_lock.h"
#include "shell/qt_path.h"

namespace corvane {
namespace {

constexpr int kConnectTimeoutMs = 1000;
const QByteArray kActivate = "activate\n";

}  // namespace

SingleInstance::SingleInstance(std::filesystem::path folder, std::string name, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), name_(std::move(name)) {}

Result<bool> SingleInstance::claim(bool activate, bool starting_again) {
    return claim_instance_lock(folder_, name_, activate, starting_again,
                               [this] { return hand_over(); });
}

bool SingleInstance::hand_over() {
    const std::string address = read_instance_channel(folder_, name_);
    if (address.empty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(address));
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    if (!local_peer_is_this_user(static_cast<std::intptr_t>(socket.socketDescriptor())))
        return false;
    socket.write(kActivate);
    // The write is only buffered and the socket dies with this function, so the bytes are pushed
    // out here, waiting up to another second.
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    return true;
}

Result<void> SingleInstance::listen(std::function<void()> on_activate) {
    // Must come before listen, which applies the access option when it creates the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // A name of this process's own: one a crashed run left behind is never in the way, and never
    // removed by anyone but the process that made it.
    const QString base =
        QString::fromStdString(name_) + u'.' + QString::number(QCoreApplication::applicationPid());
    // For name "x" and process id 42 the tries are x.42, then x.42-1 up to x.42-9, ending at the
    // first that listens.
    for (int attempt = 0; attempt < 10 && !server_.isListening(); ++attempt) {
        QString name = attempt == 0 ? base : base + u'-' + QString::number(attempt);
#ifndef Q_OS_WIN
        name = path_to_qstring(folder_) + u'/' + name + QStringLiteral(".sock");
#endif
        server_.listen(name);
    }
    if (!server_.isListening())
        return fail(server_.errorString().toStdString());
    if (Result<void> published =
            publish_instance_channel(folder_, name_, server_.fullServerName().toStdString());
        !published.ok()) {
        // Later launches find the server only through the published address, so without one it
        // does not stay open.
        server_.close();
        return published;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this, on_activate] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            if (!local_peer_is_this_user(static_cast<std::intptr_t>(socket->socketDescriptor()))) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // Only a launch that asks for the window gets it; one that merely checks whether
            // we run says nothing and goes.
            const auto read_request = [socket, on_activate] {
                // A line that has only partly arrived stays buffered until the next readyRead.
                while (socket->canReadLine()) {
                    if (socket->readLine() == kActivate)
                        on_activate();
                }
            };
            connect(socket, &QLocalSocket::readyRead, socket, read_request);
            connect(socket, &QLocalSocket::disconnected, socket, [socket, read_request] {
                read_request();
                socket->deleteLater();
            });
            // Data may have arrived before readyRead was connected, and no new signal would
            // announce it.
            read_request();
        }
    });
    return {};
}

}  // namespace corvane
