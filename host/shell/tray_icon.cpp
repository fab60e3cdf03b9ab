/*
 * Shows the system tray icon and its menu, passes clicks and menu choices to logic_, and displays
 * the state it is handed. The constructor builds the menu from kTrayMenu and keeps each action
 * under its id; show_state later looks up two of them by id to enable or disable them. No
 * connection decision is made here.
 */
#include "shell/tray_icon.h"

#include <QCursor>

namespace corvane {

TrayIcon::TrayIcon(const QIcon& icon, const QIcon& connected_icon, TrayHandler& logic,
                   QObject* parent)
    : QObject(parent),
      logic_(logic),
      icon_image_(icon.pixmap(32, 32)),
      connected_image_(connected_icon.pixmap(32, 32)),
      menu_(std::make_unique<QMenu>()) {
    for (const TrayMenuItem& item : kTrayMenu) {
        QAction* action = menu_->addAction(
            QString::fromUtf8(item.label.data(), static_cast<int>(item.label.size())));
        const std::string id(item.id);
        connect(action, &QAction::triggered, this, [this, id] { logic_.on_menu_item(id); });
        actions_.emplace_back(id, action);
    }

    icon_ = new QSystemTrayIcon(icon_image_, this);
    icon_->setToolTip(QString::fromUtf8(kTrayTooltip));
    // The tray icon does not take ownership of the menu, so menu_ has to keep it alive.
    icon_->setContextMenu(menu_.get());
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                switch (reason) {
                    case QSystemTrayIcon::Trigger:
                        logic_.on_icon_click(TrayClick::LeftRelease);
                        // The menu opens on a left click as well as on a right one.
                        menu_->popup(QCursor::pos());
                        break;
                    case QSystemTrayIcon::DoubleClick:
                        logic_.on_icon_click(TrayClick::Double);
                        break;
                    case QSystemTrayIcon::MiddleClick:
                        logic_.on_icon_click(TrayClick::Middle);
                        break;
                    // Context and Unknown both land here, so an activation not named above counts
                    // as a right click.
                    default:
                        logic_.on_icon_click(TrayClick::Right);
                        break;
                }
            });
    icon_->show();
}

QAction* TrayIcon::action(std::string_view id) const {
    for (const auto& [item_id, item_action] : actions_) {
        if (item_id == id)
            return item_action;
    }
    return nullptr;
}

void TrayIcon::show_state(const TrayView& view) {
    icon_->setToolTip(
        QString::fromUtf8(view.tooltip.data(), static_cast<qsizetype>(view.tooltip.size())));
    // The image is replaced only on a change: of two connected views in a row, the second leaves
    // it alone.
    if (view.connected_icon != showing_connected_) {
        showing_connected_ = view.connected_icon;
        icon_->setIcon(showing_connected_ ? connected_image_ : icon_image_);
    }
    // Both ids must come from kTrayMenu, as action() returns null for one it does not hold.
    action("connect")->setEnabled(view.connect_enabled);
    action("disconnect")->setEnabled(view.disconnect_enabled);
}

}  // namespace corvane
