// Where no SOCKS5 server program is at hand (the Windows build), the stand-in engine serves no
// proxy: it still starts, records and ends like the real engine, which is all its tests need.

#include "stand_in_proxy.h"

namespace corvane::stand_in {

Result<std::unique_ptr<SocksProxy>> serve_socks_proxy(const Endpoint&) {
    return std::unique_ptr<SocksProxy>(std::make_unique<SocksProxy>());
}

}  // namespace corvane::stand_in
