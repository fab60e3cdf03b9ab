#pragma once
// The application's identifier: the name of its folders, its secrets and its registrations.

namespace corvane {

inline constexpr const char* kAppIdentifier = "com.halvorn.corvane";

}  // namespace corvane
