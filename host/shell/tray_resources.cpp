#include "shell/tray_resources.h"

#include <QtGlobal>

// Outside any namespace: the macro declares the resource's own initializer.
static void init_tray_resources() {
    Q_INIT_RESOURCE(tray_resources);
}

namespace corvane {

void register_tray_resources() {
    static const bool registered = (init_tray_resources(), true);
    (void)registered;
}

}  // namespace corvane
