#pragma once
// The tray icon and its menu, forwarding picks and clicks to the tray logic, and showing the
// connection's state.

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>
#include <vector>

#include "core/desktop/tray_logic.h"

namespace corvane {

class TrayIcon : public QObject {
    Q_OBJECT

  public:
    TrayIcon(const QIcon& icon, const QIcon& connected_icon, TrayHandler& logic,
             QObject* parent = nullptr);

    void show_state(const TrayView& view);

  private:
    QAction* action(std::string_view id) const;

    TrayHandler& logic_;
    QIcon icon_image_;
    QIcon connected_image_;
    std::unique_ptr<QMenu> menu_;
    std::vector<std::pair<std::string, QAction*>> actions_;
    QSystemTrayIcon* icon_;
    bool showing_connected_ = false;
};

}  // namespace corvane
