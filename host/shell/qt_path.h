#pragma once
// Every path that crosses between std::filesystem and Qt goes through these two: the text travels
// as UTF-16, Qt's own form, and never through the ANSI code page that path::string() uses on
// Windows (a Cyrillic user folder under code page 1251 would come out garbled, and a character
// the code page lacks would throw).

#include <QString>
#include <filesystem>

namespace corvane {

QString path_to_qstring(const std::filesystem::path& path);
std::filesystem::path path_from_qstring(const QString& text);

}  // namespace corvane
