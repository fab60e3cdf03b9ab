// Windows: the names the engine's executable goes by here.

#include "platform/platform.h"

namespace corvane {

EngineNames native_engine_names() {
    return {"sing-box-x86_64-pc-windows-msvc.exe", "sing-box.exe"};
}

}  // namespace corvane
