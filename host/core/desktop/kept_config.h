#pragma once
// The last configuration that brought the engine up, kept for each mode and service choice, so
// that a connect can go ahead when the configuration service cannot be reached. The files hold
// the same secrets as the engine's own configuration and are the owner's alone from their first
// byte; sign-out deletes them all.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane {

// A kept configuration older than this is not used.
inline constexpr std::chrono::hours kKeptConfigLongest{24 * 30};
inline constexpr const char* kKeptFolder = "kept";
inline constexpr const char* kKeptNoticePrefix =
    "Сервер Corvane недоступен — подключено с сохранённой конфигурацией от ";
// Put between the two failures when the kept configuration fails too.
inline constexpr const char* kKeptAlsoFailed = " Сохранённая конфигурация тоже не подошла: ";

// What the user chose for a connect: the mode and the services, as the page sends them.
struct ConnectChoice {
    std::string mode;
    std::vector<std::string> services;

    bool operator==(const ConnectChoice&) const = default;
};

struct KeptConfig {
    std::string config_json;
    std::int64_t kept_at_ms = 0;
};

class KeptConfigs final {
  public:
    using ConfigDir = std::function<Result<std::filesystem::path>()>;
    using Clock = std::function<std::int64_t()>;

    // `dir`: the user's configuration folder; `now`: ms since the Unix epoch.
    KeptConfigs(ConfigDir dir, Clock now);

    // Keeps `config_json` for the choice, dated now, replacing what was kept for it.
    Result<void> keep(const ConnectChoice& choice, std::string_view config_json);
    // The one kept for the choice when it is younger than kKeptConfigLongest.
    std::optional<KeptConfig> find(const ConnectChoice& choice) const;
    // Deletes every kept configuration.
    Result<void> remove_all();
    // The choice of the last connect kept in this run.
    std::optional<ConnectChoice> last_kept() const;

  private:
    Result<std::filesystem::path> file_for(const ConnectChoice& choice) const;

    ConfigDir dir_;
    Clock now_;
    mutable std::mutex mutex_;
    std::optional<ConnectChoice> last_;
};

// The day and month of a moment (ms since the Unix epoch) in this machine's time zone, "DD.MM".
std::string local_day_month(std::int64_t ms_since_epoch);
// "Сервер Corvane недоступен — подключено с сохранённой конфигурацией от 12.03"
std::string kept_notice(std::int64_t kept_at_ms);
// The fetch's failure and the kept configuration's, in one text.
std::string kept_failed_text(std::string_view fetch_failure, std::string_view kept_failure);

}  // namespace corvane
