#pragma once
// The engine service's folder, `<install folder>\data`: the engine's configuration (the account's
// proxy credentials) and the service's record of its engine. Only SYSTEM and the administrators
// may read or change it. It lies where no user may create anything (the install folder, made by
// the installer's elevated run), and a folder found there that is not the service's own is never
// trusted, emptied or reused: the service refuses to start and says why.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane {

// Owner: the Administrators; access: SYSTEM and the Administrators, for the folder and what is
// made in it; nothing inherited from above.
inline constexpr const wchar_t* kServiceFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// `<install folder>\data`.
std::filesystem::path default_service_folder(const std::filesystem::path& install_dir);

// Makes the folder with that access list when it is missing. Then, on a handle opened without
// following a link (FILE_FLAG_OPEN_REPARSE_POINT), checks that it is a folder and no link, owned
// by SYSTEM, the Administrators or this service's own user, and that its access list lets in
// nobody else; anything else fails with the reason and is left as it is.
Result<void> prepare_service_folder(const std::filesystem::path& dir);

// Replaces the file whole through a new file and a rename, so that a link planted under the
// file's name is replaced rather than written through; the new file takes the folder's access
// list.
Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane
