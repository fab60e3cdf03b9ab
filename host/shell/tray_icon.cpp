#include "shell/tray_icon.h"

#include <QCursor>

namespace corvane {

TrayIcon::TrayIcon(const QIcon& icon, TrayLogic& logic, QObject* parent)
    : QObject(parent), logic_(logic), menu_(std::make_unique<QMenu>()) {
    for (const TrayMenuItem& item : kTrayMenu) {
        QAction* action = menu_->addAction(
            QString::fromUtf8(item.label.data(), static_cast<int>(item.label.size())));
        const std::string id(item.id);
        connect(action, &QAction::triggered, this, [this, id] { logic_.on_menu_item(id); });
    }

    icon_ = new QSystemTrayIcon(QIcon(icon.pixmap(32, 32)), this);
    icon_->setToolTip(QString::fromUtf8(kTrayTooltip));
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
                    default:
                        logic_.on_icon_click(TrayClick::Right);
                        break;
                }
            });
    icon_->show();
}

}  // namespace corvane
