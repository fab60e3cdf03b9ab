#pragma once
// The host object the page talks to over QWebChannel: one call for every command, answered by a
// reply signal naming the call, and one signal for every host event.

#include <QObject>
#include <QString>
#include <functional>

#include "core/desktop/page_commands.h"

namespace corvane {

class HostBridge : public QObject {
    Q_OBJECT

  public:
    // `page_is_trusted` tells whether the page now shown is the app's own.
    HostBridge(CommandDispatcher& dispatcher, std::function<bool()> page_is_trusted,
               QObject* parent = nullptr);

    // Sends a host event; the payload is JSON text. Safe to call from any thread.
    void broadcast(const QString& event, const QString& payload_json = QStringLiteral("null"));

  public slots:
    // Runs a command without waiting for it. Its answer comes as `reply` with the same call id:
    // {"ok":true,"value":...} or {"ok":false,"error":"text"}.
    void invoke(double call_id, const QString& command, const QString& args_json);
    // The page has begun to hear `event`.
    void listening(const QString& event);

  signals:
    void reply(double call_id, const QString& reply_json);
    void hostEvent(const QString& name, const QString& payload_json);
    // For the host: an event sent from now on reaches a handler of the page.
    void pageListening(const QString& event);
    // The page has something to tell the user (a failure while the window was hidden).
    void showWindowAsked();
    // A connect of the page's own is under way where the host cannot see it yet (the
    // configuration still downloads), or is over.
    void connectPendingChanged(bool pending);

  private:
    // Answers on the window's thread, whichever thread the work ended on.
    void answer(double call_id, const QString& reply_json);

    CommandDispatcher& dispatcher_;
    std::function<bool()> page_is_trusted_;
};

}  // namespace corvane
