#pragma once
// The tray icon and its menu, forwarding picks and clicks to the tray logic.

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "core/tray_logic.h"

namespace corvane {

class TrayIcon : public QObject {
    Q_OBJECT

  public:
    TrayIcon(const QIcon& icon, TrayLogic& logic, QObject* parent = nullptr);

  private:
    TrayLogic& logic_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* icon_;
};

}  // namespace corvane
