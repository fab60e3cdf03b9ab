#include "core/desktop/traffic_text.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace corvane {
namespace {

// Scales by thousands to the largest unit that keeps the figure below a thousand; the smallest
// unit is whole, the others carry one decimal (a comma) below ten.
template <std::size_t N>
std::string scaled(double value, const std::array<const char*, N>& units) {
    std::size_t unit = 0;
    while (value >= 999.5 && unit + 1 < N) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    if (unit > 0 && value < 9.95) {
        const long tenths = std::lround(value * 10);
        std::snprintf(text, sizeof text, "%ld,%ld", tenths / 10, tenths % 10);
    } else {
        std::snprintf(text, sizeof text, "%.0f", std::round(value));
    }
    return std::string(text) + " " + units[unit];
}

}  // namespace

std::string speed_text(std::int64_t bytes_per_second) {
    static constexpr std::array<const char*, 4> kUnits = {"бит/с", "Кбит/с", "Мбит/с", "Гбит/с"};
    return scaled(static_cast<double>(bytes_per_second) * 8, kUnits);
}

std::string size_text(std::int64_t bytes) {
    static constexpr std::array<const char*, 5> kUnits = {"Б", "КБ", "МБ", "ГБ", "ТБ"};
    return scaled(static_cast<double>(bytes), kUnits);
}

std::string speed_line(const TrafficFigures& figures) {
    return "↑ " + speed_text(figures.up) + " ↓ " + speed_text(figures.down);
}

}  // namespace corvane
