/*
 * Converts paths in both directions by handing UTF-16 text between Qt strings and the path
 * helpers.
 */
#include "shell/qt_path.h"

#include "base/utf16_path.h"

namespace corvane {

QString path_to_qstring(const std::filesystem::path& path) {
    return QString::fromStdU16String(path_to_utf16(path));
}

std::filesystem::path path_from_qstring(const QString& text) {
    return path_from_utf16(text.toStdU16String());
}

}  // namespace corvane
