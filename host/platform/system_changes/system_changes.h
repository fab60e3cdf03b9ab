#pragma once
// System changes: sleep, resume and changes of network, told to a listener.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.h"

namespace corvane {

namespace fs = std::filesystem;

// What the system says about sleep and the network. After a resume or a change of network the
// engine's tunnel may belong to a network that is gone, so the connection checks it.
enum class SystemChange { Suspending, Resumed, NetworkChanged };
// Called on the source's own thread; it must hand the change on and return.
using SystemChangeListener = std::function<void(SystemChange)>;

// Sleep and resume: logind's PrepareForSleep on the system bus (Linux), WM_POWERBROADCAST to a
// hidden window of its own (Windows). Tells nothing more once destroyed.
class PowerEvents {
  public:
    virtual ~PowerEvents() = default;
    // Begins listening on a thread of its own; fails with the system's text when there is nothing
    // to listen to (no system bus).
    virtual Result<void> start(SystemChangeListener listener) = 0;
};

// Network links and default routes coming and going: route netlink (Linux), the IP interface and
// route notifications (Windows). Tunnel devices, such as the engine's own, are not reported: the
// engine setting up its tunnel is no change of network. Tells nothing more once destroyed.
class NetworkChanges {
  public:
    virtual ~NetworkChanges() = default;
    virtual Result<void> start(SystemChangeListener listener) = 0;
};

std::unique_ptr<PowerEvents> make_power_events();
std::unique_ptr<NetworkChanges> make_network_changes();

// The hidden window that hears sleep and resume on Windows. Its class name is fixed so that tests
// can find the window and deliver the power messages to it themselves.
inline constexpr const wchar_t* kPowerWindowClass = L"CorvanePowerEvents";

}  // namespace corvane
