#pragma once
// The host object the page talks to over QWebChannel: one call for every command, one signal for
// every host event.

#include <QObject>
#include <QString>
#include <functional>

#include "core/commands.h"

namespace corvane {

class HostBridge : public QObject {
    Q_OBJECT

  public:
    // `page_is_trusted` tells whether the page now shown is the app's own.
    HostBridge(CommandDispatcher& dispatcher, std::function<bool()> page_is_trusted,
               QObject* parent = nullptr);

    // Sends a host event with a null payload.
    void broadcast(const QString& event);

  public slots:
    // Runs a command; the reply is {"ok":true,"value":...} or {"ok":false,"error":"text"}.
    QString invoke(const QString& command, const QString& args_json);

  signals:
    void hostEvent(const QString& name, const QString& payload_json);

  private:
    CommandDispatcher& dispatcher_;
    std::function<bool()> page_is_trusted_;
};

}  // namespace corvane
