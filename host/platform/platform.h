#pragma once
// What the host needs from the operating system: the umbrella over one folder per capability (its
// interface and one file per OS), and the native platform built from them. Tests substitute their
// own implementations.

#include <memory>
#include <string>

#include "platform/desktop/desktop.h"
#include "platform/files/files.h"
#include "platform/login_item/login_item.h"
#include "platform/loopback_http/loopback_http.h"
#include "platform/processes/processes.h"
#include "platform/random/random.h"
#include "platform/system_changes/system_changes.h"

namespace corvane {

// The engine's file names on this OS: the one that carries the target triple, and the plain one.
struct EngineNames {
    std::string with_triple;
    std::string plain;
};

struct NativePlatform {
    std::unique_ptr<Processes> processes;
    std::unique_ptr<ElevatedLauncher> launcher;
    std::unique_ptr<ProcessControl> process_control;
    std::unique_ptr<KnownFolders> folders;
    std::unique_ptr<Clipboard> clipboard;
    std::unique_ptr<UrlOpener> url_opener;
    std::unique_ptr<SecretStore> secrets;
    std::unique_ptr<LoginItem> login_item;
    std::unique_ptr<LoopbackHttp> loopback_http;
    EngineNames engine_names;
};

NativePlatform make_native_platform(const ElevationOptions& options = {});
// The engine's file names on this OS, with its target triple and plain.
EngineNames native_engine_names();

}  // namespace corvane
