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

    // True when another instance took the hand-over (it brings its window forward): this one
    // should end.
    bool hand_over_to_running_instance();
    // True when another instance runs; it is not asked to do anything. For a start at login,
    // which should end without showing a window the user did not ask for.
    bool another_instance_runs();
    // Starts answering later launches; each hand-over calls `on_activate`.
    void listen(std::function<void()> on_activate);

  private:
    bool connect_to_running_instance(const QByteArray& message);

    QString name_;
    QLocalServer server_;
};

}  // namespace corvane
