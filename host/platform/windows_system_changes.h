#pragma once
// The hidden window that hears sleep and resume on Windows. Its class name is fixed so that tests
// can find the window and deliver the power messages to it themselves.

namespace corvane {

inline constexpr const wchar_t* kPowerWindowClass = L"CorvanePowerEvents";

}  // namespace corvane
