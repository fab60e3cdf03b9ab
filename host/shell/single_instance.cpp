#include "shell/single_instance.h"

#include <QLocalSocket>

namespace corvane {
namespace {

constexpr int kConnectTimeoutMs = 1000;
const QByteArray kActivate = "activate\n";

}  // namespace

SingleInstance::SingleInstance(const QString& name, QObject* parent)
    : QObject(parent), name_(name) {}

bool SingleInstance::hand_over_to_running_instance() {
    return connect_to_running_instance(kActivate);
}

bool SingleInstance::another_instance_runs() {
    return connect_to_running_instance({});
}

bool SingleInstance::connect_to_running_instance(const QByteArray& message) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(kConnectTimeoutMs)) {
        return false;
    }
    if (!message.isEmpty()) {
        socket.write(message);
        socket.waitForBytesWritten(kConnectTimeoutMs);
    }
    socket.disconnectFromServer();
    return true;
}

void SingleInstance::listen(std::function<void()> on_activate) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    // Nobody answered, so a socket left behind is stale (a crashed run).
    QLocalServer::removeServer(name_);
    server_.listen(name_);
    connect(&server_, &QLocalServer::newConnection, this, [this, on_activate] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // Only a launch that asks for the window gets it; one that merely checks whether
            // we run says nothing and goes.
            const auto read_request = [socket, on_activate] {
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
            read_request();
        }
    });
}

}  // namespace corvane
