#pragma once
// The tunnel's figures as the user reads them: Russian units, decimal thousands, a decimal comma.

#include <cstdint>
#include <string>

#include "core/engine/traffic.h"

namespace corvane {

// "1,2 Мбит/с": bits per second in decimal units, one decimal below ten.
std::string speed_text(std::int64_t bytes_per_second);
// "356 МБ": decimal units, one decimal below ten.
std::string size_text(std::int64_t bytes);
// "↑ 1,2 Мбит/с ↓ 8,4 Мбит/с"
std::string speed_line(const TrafficFigures& figures);

}  // namespace corvane
