// Plays logind for one signal: takes the name org.freedesktop.login1 on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS names a test's private one) and sends PrepareForSleep.
//   corvane_logind_stand_in sleep     PrepareForSleep(true), as before sleep
//   corvane_logind_stand_in resume    PrepareForSleep(false), as after resume

#include <gio/gio.h>

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view what = argc == 2 ? argv[1] : "";
    if (what != "sleep" && what != "resume") {
        std::fprintf(stderr, "usage: corvane_logind_stand_in sleep|resume\n");
        return 2;
    }
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.login1", 4u /* do not queue */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "%s\n", error->message);
        return 1;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer != 1) {
        std::fprintf(stderr, "org.freedesktop.login1 is taken\n");
        return 1;
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", what == "sleep"), &error);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return 0;
}
