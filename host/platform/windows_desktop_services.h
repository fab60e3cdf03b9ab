#pragma once
// The Windows clipboard, address opener and secret store behind the interfaces of platform.h.

#include <memory>

#include "platform/platform.h"

namespace corvane {

std::unique_ptr<Clipboard> make_windows_clipboard();
std::unique_ptr<UrlOpener> make_windows_url_opener();
std::unique_ptr<SecretStore> make_windows_secret_store();

}  // namespace corvane
