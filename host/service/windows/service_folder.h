#pragma once
// The engine service's folder, %ProgramData%\Corvane: the engine's configuration (the account's
// proxy credentials) and the service's record of its engine. Only SYSTEM and the administrators
// may read or change it. ProgramData lets every user create folders in it, so a folder of that
// name that the service did not make is not trusted.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace corvane {

// Owner: the Administrators; access: SYSTEM and the Administrators, for the folder and what is
// made in it; nothing inherited from ProgramData.
inline constexpr const wchar_t* kServiceFolderSddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// %ProgramData%\Corvane.
Result<std::filesystem::path> default_service_folder();

// Makes the folder with that access list, or takes an existing one back: a link in its place is
// removed (never followed), a folder owned by anyone but SYSTEM, the Administrators or this
// service's own user is emptied and removed first (a user could have left files or links in it
// for the service to write through), and the access list is set again on the one that stays.
Result<void> prepare_service_folder(const std::filesystem::path& dir);

// Replaces the file whole through a new file and a rename, so that a link planted under the
// file's name is replaced rather than written through; the new file takes the folder's access
// list.
Result<void> write_service_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane
