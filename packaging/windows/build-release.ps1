<#
.SYNOPSIS
  Builds a Corvane release on Windows: the desktop program (MSVC, Qt 6), its Qt runtime
  (windeployqt), the staging folder, and the installer (NSIS), in one go.

.DESCRIPTION
  Run from a "Developer PowerShell for VS 2022" (x64), so that cl, cmake and ninja are on PATH,
  at the repository's root or anywhere (paths are taken from this script's place):

    .\packaging\windows\build-release.ps1 -QtDir C:\Qt\6.5.3\msvc2019_64 `
        -SingBox C:\dist\sing-box.exe -ApiUrl https://service.example

  Needs: Visual Studio 2022 with "Desktop development with C++"; Qt 6 (6.4 or later) for MSVC
  64-bit with Qt WebEngine, Qt WebChannel and Qt Positioning; vcpkg with
  `vcpkg install nlohmann-json brotli pkgconf --triplet x64-windows`; Node.js 18+ with npm;
  NSIS 3 (makensis). The result is <BuildDir>\Corvane-<version>-setup.exe.

  The same installer script (corvane.nsi) is built and checked under Wine on Linux by
  scripts/test-windows.sh; this script itself has not been run on this project's machines.
#>
[CmdletBinding()]
param(
    [Parameter(Mandatory)] [string] $QtDir,
    [Parameter(Mandatory)] [string] $SingBox,
    [Parameter(Mandatory)] [string] $ApiUrl,
    # Empty: the project's default (packaging\contact_link.txt), checked by CMake like any value.
    [string] $ContactUrl = '',
    [string] $VcpkgRoot = $env:VCPKG_ROOT,
    [string] $Makensis = '',
    [string] $BuildDir = '',
    [string] $Version = '1.0.0'
)

$ErrorActionPreference = 'Stop'
Set-StrictMode -Version Latest

$Root = (Resolve-Path (Join-Path $PSScriptRoot '..\..')).Path
if (-not $BuildDir) { $BuildDir = Join-Path $Root 'build\release' }
$Stage = Join-Path $BuildDir 'staging'
$Installer = Join-Path $BuildDir "Corvane-$Version-setup.exe"

function Step($text) { Write-Host "== $text" -ForegroundColor Cyan }

# Runs a program and stops the script when it fails (a native program's failure is no
# PowerShell error by itself).
function Invoke-Checked([string] $Program, [string[]] $Arguments) {
    & $Program @Arguments
    if ($LASTEXITCODE -ne 0) { throw "$Program failed with exit code $LASTEXITCODE" }
}

function Require-Command([string] $Name, [string] $Hint) {
    $found = Get-Command $Name -ErrorAction SilentlyContinue
    if (-not $found) { throw "$Name not found: $Hint" }
    return $found.Source
}

Step 'Checking the tools'
if ($Version -notmatch '^\d+\.\d+\.\d+$') { throw "Version must be three numbers: $Version" }
Require-Command cl 'run this from a Developer PowerShell for VS 2022 (x64)' | Out-Null
Require-Command cmake 'install CMake (Visual Studio ships one)' | Out-Null
Require-Command ninja 'install Ninja (Visual Studio ships one)' | Out-Null
Require-Command npm 'install Node.js 18 or later' | Out-Null
$WinDeployQt = Join-Path $QtDir 'bin\windeployqt.exe'
if (-not (Test-Path $WinDeployQt)) { throw "no windeployqt.exe under $QtDir\bin: is -QtDir a Qt for MSVC 64-bit?" }
if (-not $VcpkgRoot -or -not (Test-Path (Join-Path $VcpkgRoot 'scripts\buildsystems\vcpkg.cmake'))) {
    throw 'vcpkg not found: pass -VcpkgRoot or set VCPKG_ROOT'
}
if (-not $Makensis) {
    $OnPath = Get-Command makensis -ErrorAction SilentlyContinue
    if ($OnPath) { $Makensis = $OnPath.Source }
    else { $Makensis = Join-Path ${env:ProgramFiles(x86)} 'NSIS\makensis.exe' }
}
if (-not (Test-Path $Makensis)) { throw "makensis not found: install NSIS 3 or pass -Makensis" }
if (-not (Test-Path $SingBox)) { throw "no sing-box at $SingBox" }

Step 'Configuring and building corvane.exe'
$PkgConfig = Join-Path $VcpkgRoot 'installed\x64-windows\tools\pkgconf\pkgconf.exe'
$Configure = @(
    '-S', $Root, '-B', $BuildDir, '-G', 'Ninja',
    '-DCMAKE_BUILD_TYPE=Release',
    '-DCORVANE_BUILD_TESTS=OFF',
    "-DCMAKE_PREFIX_PATH=$QtDir",
    "-DCMAKE_TOOLCHAIN_FILE=$(Join-Path $VcpkgRoot 'scripts\buildsystems\vcpkg.cmake')",
    "-DPKG_CONFIG_EXECUTABLE=$PkgConfig",
    "-DCORVANE_API_URL=$ApiUrl"
)
if ($ContactUrl) { $Configure += "-DCORVANE_CONTACT_URL=$ContactUrl" }
Invoke-Checked cmake $Configure
Invoke-Checked cmake @('--build', $BuildDir, '--target', 'corvane', 'corvane-tray', 'corvane-engine-service')
$Program = Join-Path $BuildDir 'host\shell\corvane.exe'
if (-not (Test-Path $Program)) { throw "the build made no $Program" }
$TrayProgram = Join-Path $BuildDir 'host\shell\corvane-tray.exe'
if (-not (Test-Path $TrayProgram)) { throw "the build made no $TrayProgram" }
$Service = Join-Path $BuildDir 'host\service\corvane-engine-service.exe'
if (-not (Test-Path $Service)) { throw "the build made no $Service" }

Step "Staging in $Stage"
if (Test-Path $Stage) { Remove-Item -Recurse -Force $Stage }
New-Item -ItemType Directory -Force -Path (Join-Path $Stage 'binaries'), (Join-Path $Stage 'icons') | Out-Null
Copy-Item $Program $Stage
Copy-Item $TrayProgram $Stage
# The libraries vcpkg placed beside the program (brotli); Qt's come from windeployqt below.
Get-ChildItem (Split-Path $Program) -Filter *.dll | Where-Object { $_.Name -notlike 'Qt6*' } |
    Copy-Item -Destination $Stage
Invoke-Checked $WinDeployQt @('--release', '--no-translations', '--dir', $Stage, (Join-Path $Stage 'corvane.exe'))
Copy-Item $Service $Stage
Copy-Item $SingBox (Join-Path $Stage 'binaries\sing-box-x86_64-pc-windows-msvc.exe')
Copy-Item (Join-Path $Root 'packaging\icons\*') (Join-Path $Stage 'icons')
if (Test-Path (Join-Path $Stage 'uninstall.exe')) { throw 'the staging folder must not hold uninstall.exe' }

Step 'Building the installer'
# The uninstaller removes exactly what was staged: files first, then folders, deepest first.
$List = Join-Path $BuildDir 'uninstall-list.nsh'
$StageFull = (Resolve-Path $Stage).Path
$Relative = { param($item) $item.FullName.Substring($StageFull.Length + 1).Replace('$', '$$') }
$Lines = @()
$Lines += Get-ChildItem $StageFull -Recurse -File | Sort-Object FullName |
    ForEach-Object { 'Delete "$INSTDIR\' + (& $Relative $_) + '"' }
$Lines += Get-ChildItem $StageFull -Recurse -Directory | Sort-Object FullName -Descending |
    ForEach-Object { 'RMDir "$INSTDIR\' + (& $Relative $_) + '"' }
[System.IO.File]::WriteAllLines($List, $Lines, (New-Object System.Text.UTF8Encoding $true))

Invoke-Checked $Makensis @(
    '/V2', '/WX', '/INPUTCHARSET', 'UTF8',
    "/DSTAGING=$StageFull", "/DUNINSTALL_LIST=$List", "/DOUTFILE=$Installer",
    "/DVERSION=$Version", "/DICON=$(Join-Path $StageFull 'icons\icon.ico')",
    (Join-Path $PSScriptRoot 'corvane.nsi')
)

Step 'Done'
Write-Host $Installer
Write-Host "SHA-256 $((Get-FileHash -Algorithm SHA256 $Installer).Hash)"
