// Linux: what the system says about sleep and the network.
//
// Sleep and resume from logind's PrepareForSleep signal on the system bus (true before
// sleep, false after resume). The bus is reached over a connection of this object's own, served by
// a main loop on its own thread, so neither the program's toolkit nor other users of GLib's shared
// bus connection are involved.
//
// Network changes from route netlink. A change is a link appearing, going away, or going
// up or down, and a default route of the main table appearing or going away. The links and routes
// are listed once at start, so that the kernel repeating what is already so (a route replaced by
// an identical one, a wireless scan reported on a link) is no change. Tunnel devices and the
// routes through them are left out: the engine sets those up itself.

#include <gio/gio.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/system_changes/system_changes.h"

namespace corvane {
namespace {

std::string errno_text(int error) {
    return std::generic_category().message(error);
}

struct Link {
    unsigned flags = 0;
    bool tunnel = false;
    bool operator==(const Link&) const = default;
};

// One default route: family, device, gateway, metric.
using DefaultRoute = std::tuple<int, int, std::string, unsigned>;

// What the listener knows of the links and default routes; each message either changes it or not.
class NetworkView {
  public:
    // True when the message changed the view.
    bool apply(const nlmsghdr& header) {
        switch (header.nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                return apply_link(header);
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                return apply_route(header);
            default:
                return false;
        }
    }

  private:
    // Only these flags say whether a link carries traffic; others change for unrelated reasons.
    static constexpr unsigned kCarryingFlags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

    bool apply_link(const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
            return false;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
        if ((info->ifi_flags & IFF_LOOPBACK) != 0)
            return false;
        Link link{info->ifi_flags & kCarryingFlags, false};
        int length = static_cast<int>(IFLA_PAYLOAD(&header));
        for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, length);
             attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == IFLA_WIRELESS)
                return false;  // a wireless event on a known link, not a change of the link
            if (attr->rta_type == IFLA_LINKINFO)
                link.tunnel = is_tunnel_kind(attr);
        }
        const auto known = links_.find(info->ifi_index);
        if (header.nlmsg_type == RTM_DELLINK) {
            if (known == links_.end())
                return false;
            const bool tunnel = known->second.tunnel;
            links_.erase(known);
            // The kernel removes the link's routes without always saying so.
            std::erase_if(routes_, [&](const DefaultRoute& route) {
                return std::get<1>(route) == info->ifi_index;
            });
            return !tunnel;
        }
        if (known != links_.end() && known->second == link)
            return false;
        links_[info->ifi_index] = link;
        return !link.tunnel;
    }

    static bool is_tunnel_kind(const rtattr* link_info) {
        int length = static_cast<int>(RTA_PAYLOAD(link_info));
        for (const rtattr* attr = static_cast<const rtattr*>(RTA_DATA(link_info));
             RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type != IFLA_INFO_KIND)
                continue;
            const std::string kind(
                static_cast<const char*>(RTA_DATA(attr)),
                strnlen(static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr)));
            return kind == "tun" || kind == "wireguard";
        }
        return false;
    }

    bool apply_route(const nlmsghdr& header) {
        if (header.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return false;
        const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&header));
        if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST)
            return false;
        unsigned table = route->rtm_table;
        int device = 0;
        unsigned metric = 0;
        std::string gateway;
        int length = static_cast<int>(RTM_PAYLOAD(&header));
        for (const rtattr* attr = RTM_RTA(route); RTA_OK(attr, length);
             attr = RTA_NEXT(attr, length)) {
            if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(unsigned))
                std::memcpy(&table, RTA_DATA(attr), sizeof(unsigned));
            else if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int))
                std::memcpy(&device, RTA_DATA(attr), sizeof(int));
            else if (attr->rta_type == RTA_PRIORITY && RTA_PAYLOAD(attr) >= sizeof(unsigned))
                std::memcpy(&metric, RTA_DATA(attr), sizeof(unsigned));
            else if (attr->rta_type == RTA_GATEWAY)
                gateway.assign(static_cast<const char*>(RTA_DATA(attr)), RTA_PAYLOAD(attr));
        }
        // The engine's own routing lives in tables of its own; the main table is the network's.
        if (table != RT_TABLE_MAIN)
            return false;
        if (const auto link = links_.find(device); link != links_.end() && link->second.tunnel)
            return false;
        const DefaultRoute key{route->rtm_family, device, gateway, metric};
        if (header.nlmsg_type == RTM_DELROUTE)
            return routes_.erase(key) > 0;
        return routes_.insert(key).second;
    }

    std::map<int, Link> links_;
    std::set<DefaultRoute> routes_;
};

// Reads one batch of messages; false when the socket failed. `changed` is set when a message
// changed the view; `done` when a dump's end came.
bool read_messages(int fd, NetworkView& view, bool& changed, bool& done) {
    alignas(nlmsghdr) char buffer[16384];
    const ssize_t size = recv(fd, buffer, sizeof(buffer), 0);
    if (size < 0 && errno == ENOBUFS) {
        // The kernel dropped messages it had no room for: something changed, unknown what.
        changed = true;
        return true;
    }
    if (size < 0)
        return errno == EINTR || errno == EAGAIN;
    int length = static_cast<int>(size);
    for (const auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
            done = true;
            continue;
        }
        changed = view.apply(*header) || changed;
    }
    return true;
}

// Lists the current links (or routes) into the view through a socket of its own.
void list_current(NetworkView& view, std::uint16_t request) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return;
    struct {
        nlmsghdr header;
        rtgenmsg message;
    } dump{};
    dump.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    dump.header.nlmsg_type = request;
    dump.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.header.nlmsg_seq = 1;
    dump.message.rtgen_family = AF_UNSPEC;
    if (send(fd, &dump, dump.header.nlmsg_len, 0) >= 0) {
        bool changed = false;
        bool done = false;
        while (!done && read_messages(fd, view, changed, done)) {
        }
    }
    close(fd);
}

class NetlinkNetworkChanges final : public NetworkChanges {
  public:
    ~NetlinkNetworkChanges() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!write(wake_, &one, sizeof(one));
            thread_.join();
        }
        if (socket_ >= 0)
            close(socket_);
        if (wake_ >= 0)
            close(wake_);
    }

    Result<void> start(SystemChangeListener listener) override {
        if (thread_.joinable())
            return {};
        socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (socket_ < 0)
            return fail(errno_text(errno));
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
            return fail(errno_text(errno));
        wake_ = eventfd(0, EFD_CLOEXEC);
        if (wake_ < 0)
            return fail(errno_text(errno));
        // Subscribed before listing: a change in between is then heard, not lost.
        list_current(view_, RTM_GETLINK);
        list_current(view_, RTM_GETROUTE);
        thread_ = std::thread([this, listener = std::move(listener)] { listen(listener); });
        return {};
    }

  private:
    void listen(const SystemChangeListener& listener) {
        pollfd watched[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        while (true) {
            if (poll(watched, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (watched[1].revents != 0)
                return;
            bool changed = false;
            bool done = false;
            if (!read_messages(socket_, view_, changed, done))
                return;
            if (changed)
                listener(SystemChange::NetworkChanged);
        }
    }

    NetworkView view_;
    int socket_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkChanges> make_network_changes() {
    return std::make_unique<NetlinkNetworkChanges>();
}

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
