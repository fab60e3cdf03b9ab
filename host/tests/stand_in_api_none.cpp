// Where the stand-in serves no sockets of its own (the Windows build), it has no control line:
// it still starts, records and ends like the real engine, which is all its tests there need.

#include "stand_in_api.h"

namespace corvane::stand_in {

Result<std::unique_ptr<ControlApi>> serve_control_api(const ApiSettings&) {
    return std::unique_ptr<ControlApi>(std::make_unique<ControlApi>());
}

}  // namespace corvane::stand_in
