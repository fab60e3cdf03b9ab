/*
 * Builds what starts the engine: a PowerShell script with the paths written into its text on
 * Windows, a constant shell script elsewhere. Both record the engine's id through a temporary file
 * renamed into place, and both report by exit code whether that worked.
 */
#include "core/engine/launch_script.h"

#include "base/utf8.h"

namespace corvane {
namespace {

// The UTF-8 forms of U+2018 to U+201B share their first two bytes.
bool is_typographic_single_quote(std::string_view text, std::size_t pos) {
    // The bound keeps the third byte inside the text, and that byte is compared unsigned because
    // char may be signed. U+2019 is E2 80 99 and passes.
    return pos + 2 < text.size() && text[pos] == '\xE2' && text[pos + 1] == '\x80' &&
           static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
           static_cast<unsigned char>(text[pos + 2]) <= 0x9B;
}

}  // namespace

// Only doubles the quotes, so it's becomes it''s; the caller supplies the enclosing pair. Other
// bytes can be copied singly because no byte of a multi-byte UTF-8 character equals an ASCII
// quote.
std::string quote_for_powershell(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        if (utf8[pos] == '\'') {
            out += "''";
            ++pos;
        } else if (is_typographic_single_quote(utf8, pos)) {
            const std::string_view quote = utf8.substr(pos, 3);
            out.append(quote).append(quote);
            pos += 3;
        } else {
            out += utf8[pos];
            ++pos;
        }
    }
    return out;
}

// The outer $( ) waits until its pipe is closed. After "written" the watcher turns its output to
// /dev/null, so the script can exit 0 while the watcher stays to wait for the engine. On failure
// the pipe stays open until the engine has ended, and only then comes exit 3. The delayed killer's
// output is redirected so that it can't hold the pipe. A status above 128 means a signal: 143 is
// 128 + 15, logged as SIGTERM.
const char* const kPosixLaunchScript = R"sh(
log=/dev/null
{ [ -f "$4" ] && [ ! -L "$4" ] && [ -w "$4" ]; } && log=$4
umask 077
owner=${PKEXEC_UID:-$(id -u)}
watch_engine() {
  exec 3>>"$log"
  setsid "$1" run -c "$2" </dev/null >&3 2>&3 3>&- &
  engine=$!
  tmp="$3.$$"
  killer=
  if printf '%s' "$engine" | dd of="$tmp" conv=excl oflag=nofollow status=none 2>/dev/null &&
    { { chown -h "$owner" "$tmp" && mv -fT "$tmp" "$3"; } || { rm -f "$tmp"; false; }; }; then
    echo written
    exec >/dev/null
  else
    kill -TERM "$engine" 2>/dev/null
    ( sleep 3; kill -KILL "$engine" 2>/dev/null ) >/dev/null &
    killer=$!
  fi
  wait "$engine"
  code=$?
  [ -n "$killer" ] && kill "$killer" 2>/dev/null
  if [ "$code" -gt 128 ] && signal=$(kill -l "$code" 2>/dev/null); then
    printf 'sing-box завершился (сигнал SIG%s)\n' "$signal" >&3
  else
    printf 'sing-box завершился (код %s)\n' "$code" >&3
  fi
}
[ "$(watch_engine "$@" </dev/null 2>/dev/null &)" = written ] && exit 0
exit 3
)sh";

EngineLaunch make_engine_launch(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file,
                                const std::filesystem::path& log_file) {
#ifdef _WIN32
    std::string script = build_launch_script(engine, config, pid_file);
#else
    std::string script = kPosixLaunchScript;
#endif
    return {std::move(script), engine, config, pid_file, log_file};
}

// With 'Stop' a cmdlet's error is thrown and reaches the catch, where $started tells a failed
// start (exit 1) from a failed id write (exit 3). The temporary name ends in PowerShell's own
// process id, which keeps two launches running at once apart.
std::string build_launch_script(const std::filesystem::path& engine,
                                const std::filesystem::path& config,
                                const std::filesystem::path& pid_file) {
    const auto quoted = [](const std::filesystem::path& path) {
        return quote_for_powershell(path_to_utf8(path));
    };
    // The id goes to a new file (CreateNew: anything already at its name, a link above all, is
    // refused), renamed over the old one. A failure once the engine runs exits with
    // kPidNotWrittenExit, so that the host ends it; one before is a refused prompt.
    return "\n"
           "$ErrorActionPreference = 'Stop'\n"
           "$started = $false\n"
           "try {\n"
           "  $p = Start-Process -FilePath '" +
           quoted(engine) + "' -ArgumentList @('run','-c','" + quoted(config) +
           "') -Verb RunAs -WindowStyle Hidden -PassThru\n"
           "  if (-not $p) { exit 2 }\n"
           "  $started = $true\n"
           "  $tmp = '" +
           quoted(pid_file) +
           "' + '.' + $PID\n"
           "  $f = [IO.File]::Open($tmp, 'CreateNew', 'Write')\n"
           "  try { $b = [Text.Encoding]::ASCII.GetBytes([string]$p.Id); $f.Write($b, 0, "
           "$b.Length) } finally { $f.Close() }\n"
           "  Move-Item -LiteralPath $tmp -Destination '" +
           quoted(pid_file) +
           "' -Force\n"
           "  exit 0\n"
           "} catch {\n"
           "  if ($started) { exit 3 }\n"
           "  exit 1\n"
           "}\n";
}

}  // namespace corvane
