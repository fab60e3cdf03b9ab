; Corvane's Windows installer (NSIS 3, Unicode, 64-bit). Built by build-installer.sh (or
; build-release.sh) from a staging folder that holds everything the program folder gets:
; corvane.exe with WebView2Loader.dll beside it, binaries\sing-box-x86_64-pc-windows-msvc.exe and
; icons\.
;
; Defines passed by the build script:
;   STAGING         the staging folder
;   UNINSTALL_LIST  a generated file of Delete/RMDir lines for exactly the staged files
;   OUTFILE         the installer to write
;   VERSION         the product version, three numbers (1.0.0)
;   ICON            the installer's and uninstaller's icon
;
; The staging folder also holds corvane-engine-service.exe, the engine service "CorvaneEngine"
; (LocalSystem, automatic start) that starts the engine for the program without a UAC prompt. The
; installer registers and starts it through the service's own --install; an upgrade first has the
; installed copy's service stop (ending its engine) and unregister itself with --uninstall, so
; its files can be replaced; the uninstaller does the same before removing the files.
;
; Per machine, into Program Files\Corvane. Installing over an installed copy upgrades it in place:
; the old version's own uninstaller first removes the files it installed (and nothing else), so no
; stale runtime file survives, while the registration and the user's autostart choice stay. The
; uninstaller ends a running Corvane and engine, removes the program, the shortcut, the entry in
; "Apps & features" and the autostart value, and leaves the user's data (%APPDATA%, the web
; engine's cache, the stored key) alone.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Corvane"
!define PUBLISHER "Halvorn"
!define ENGINE "sing-box-x86_64-pc-windows-msvc.exe"
!define SERVICE_EXE "corvane-engine-service.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvane"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The WebView2 runtime's client under EdgeUpdate: its registered version "pv", per machine (the
; 32-bit view, where EdgeUpdate writes it) and per user.
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_DOWNLOAD "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "© ${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE CheckWebView2Runtime
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Files in use cannot be replaced or removed: a running Corvane (with its window, or in the tray
; alone) and its engine are ended first. The engine runs with administrator rights, as this
; installer does. All are found by their file names, which are Corvane's own.
!macro EndRunningCorvane
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM corvane.exe'
  Pop $0
  ; corvane-tray.exe: the tray program of versions before the WebView2 one.
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM corvane-tray.exe'
  Pop $2
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${ENGINE}'
  Pop $1
  ${If} $0 == 0
  ${OrIf} $2 == 0
  ${OrIf} $1 == 0
    Sleep 1000  ; an ended process releases its files a moment later
  ${EndIf}
!macroend

; The installed copy's engine service, if it has one: stopped (which ends its engine) and
; unregistered, so that its executable and the engine can be replaced or removed.
!macro RemoveEngineService
  ${If} ${FileExists} "$INSTDIR\${SERVICE_EXE}"
    nsExec::Exec '"$INSTDIR\${SERVICE_EXE}" --uninstall'
    Pop $0
  ${EndIf}
!macroend

!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP|MB_OK "Для установки и удаления Corvane нужны права администратора." /SD IDOK
    SetErrorLevel 740  ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
!macroend

Function .onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro RequireAdmin
  ; An installed copy is upgraded where it is.
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
  ${EndIf}
FunctionEnd

Section "Corvane" SecProgram
  SectionIn RO
  !insertmacro RemoveEngineService
  !insertmacro EndRunningCorvane

  ; The installed version removes its own files: whatever this version no longer ships goes.
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    ExecWait '"$INSTDIR\uninstall.exe" /S /UPGRADE _?=$INSTDIR'
  ${EndIf}

  SetOutPath "$INSTDIR"
!ifdef NSIS_WIN32_MAKENSIS
  File /r "${STAGING}\*"
!else
  File /r "${STAGING}/*"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Without the service the program still connects, through the UAC prompt: a failure here
  ; does not fail the installation.
  nsExec::Exec '"$INSTDIR\${SERVICE_EXE}" --install'
  Pop $0

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\corvane.exe" "" "$INSTDIR\corvane.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\corvane.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Corvane shows its page with the system's WebView2 runtime, which Windows 11 has and Windows 10
; gets through updates. Without it the program runs (tray and connection) but can only say what is
; missing: the user hears the same here, before the installation finishes.
Function CheckWebView2Runtime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    MessageBox MB_ICONINFORMATION|MB_YESNO "Для работы Corvane нужен Microsoft Edge WebView2 Runtime.$\r$\n$\r$\nОткрыть страницу загрузки?" /SD IDNO IDNO done
    ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
    done:
  ${EndIf}
FunctionEnd

Var upgrading

Function un.onInit
  SetRegView 64
  SetShellVarContext all
  !insertmacro RequireAdmin
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPGRADE" $1
  ${IfNot} ${Errors}
    StrCpy $upgrading 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro RemoveEngineService
  !insertmacro EndRunningCorvane

  ; Exactly the files this version installed, then its folders once they are empty.
  !include "${UNINSTALL_LIST}"

  ${If} $upgrading == 1
    Return  ; the new version takes over the registration, the shortcut and autostart
  ${EndIf}

  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; Autostart is the user's own setting, kept under their key; the program it names is gone.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
SectionEnd
