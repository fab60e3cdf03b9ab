#!/usr/bin/env bash
# Restores the WebView2 SDK that the Windows program is built against, at the version pinned in
# packaging/windows/webview2-sdk/WebView2Sdk.csproj, with the .NET SDK's `dotnet` command.
#   scripts/restore-webview2-sdk.sh [PACKAGES_DIR]
# The package lands in PACKAGES_DIR (default: NuGet's own folder, ~/.nuget/packages), where the
# `windows` preset looks for it. Without `dotnet` this says what to install and fails; CI needs
# the SDK, while a developer's cross build then skips only the Windows program.
set -euo pipefail
cd "$(dirname "$0")/.."
project=packaging/windows/webview2-sdk/WebView2Sdk.csproj

if ! command -v dotnet >/dev/null; then
  echo "restore-webview2-sdk: the 'dotnet' command is missing. Install the .NET SDK (Debian:" \
       "Microsoft's package dotnet-sdk-8.0 or later) to build the Windows program; the rest of the" \
       "Windows build goes on without it." >&2
  exit 1
fi
if [ $# -ge 1 ]; then
  export CORVANE_NUGET_PACKAGES="$(mkdir -p "$1" && cd "$1" && pwd)"
fi
# The restore's own output (obj/) stays out of the source tree.
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$project" --nologo -v quiet \
  "-p:BaseIntermediateOutputPath=$PWD/build/webview2-sdk/obj/" \
  "-p:MSBuildProjectExtensionsPath=$PWD/build/webview2-sdk/obj/"
