#pragma once
// One application per user: a second launch hands over to the first and ends.

#include <QLocalServer>
#include <QString>
#include <functional>

namespace corvane {

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    explicit SingleInstance(const QString& name, QObject* parent = nullptr);

    // True when another instance took the hand-over: this one should end.
    bool hand_over_to_running_instance();
    // Starts answering later launches; each one calls `on_activate`.
    void listen(std::function<void()> on_activate);

  private:
    QString name_;
    QLocalServer server_;
};

}  // namespace corvane
