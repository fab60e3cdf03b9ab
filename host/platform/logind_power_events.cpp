// Linux: sleep and resume from logind's PrepareForSleep signal on the system bus (true before
// sleep, false after resume). The bus is reached over a connection of this object's own, served by
// a main loop on its own thread, so neither the program's toolkit nor other users of GLib's shared
// bus connection are involved.

#include <gio/gio.h>

#include <thread>

#include "platform/platform.h"

namespace corvane {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

class LogindPowerEvents final : public PowerEvents {
  public:
    ~LogindPowerEvents() override {
        if (!thread_.joinable())
            return;
        // Quit from inside the loop: a quit asked before the loop began running would be lost.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    Result<void> start(SystemChangeListener listener) override {
        if (thread_.joinable())
            return {};
        listener_ = std::move(listener);
        GError* error = nullptr;
        // DBUS_SYSTEM_BUS_ADDRESS, when set, names another system bus (tests run a private one).
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (address == nullptr)
            return fail_with(error);
        context_ = g_main_context_new();
        // The signal is delivered on the context that is the thread's default while subscribing.
        g_main_context_push_thread_default(context_);
        bus_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        if (bus_ == nullptr) {
            g_main_context_pop_thread_default(context_);
            g_main_context_unref(context_);
            context_ = nullptr;
            return fail_with(error);
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_, kLogindName, kManagerInterface, "PrepareForSleep", kLogindPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &LogindPowerEvents::on_signal, this, nullptr);
        g_main_context_pop_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // The subscription's match rule reaches the bus before anything is reported as started,
        // so a signal sent after start() returns is not missed.
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        return {};
    }

  private:
    static Result<void> fail_with(GError* error) {
        const std::string text = error != nullptr ? error->message : "D-Bus";
        g_clear_error(&error);
        return fail(text);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
            return;
        gboolean before_sleep = FALSE;
        g_variant_get(parameters, "(b)", &before_sleep);
        static_cast<LogindPowerEvents*>(self)->listener_(before_sleep ? SystemChange::Suspending
                                                                      : SystemChange::Resumed);
    }

    SystemChangeListener listener_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    guint subscription_ = 0;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<PowerEvents> make_power_events() {
    return std::make_unique<LogindPowerEvents>();
}

}  // namespace corvane
