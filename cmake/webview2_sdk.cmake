# The WebView2 SDK for the Windows program: the NuGet package Microsoft.Web.WebView2 at the version
# pinned in packaging/windows/webview2-sdk/WebView2Sdk.csproj, restored by
# scripts/restore-webview2-sdk.sh. Nothing of the SDK is kept in the repository. Gives the target
# corvane_webview2_sdk (the header, with -isystem for its MSVC pragmas) and
# CORVANE_WEBVIEW2_LOADER_DLL, which ships beside corvane.exe; or, when the package is not there,
# CORVANE_WEBVIEW2_FOUND false (a failure where CORVANE_REQUIRE_WEBVIEW2 is on, as in CI).

file(READ ${PROJECT_SOURCE_DIR}/packaging/windows/webview2-sdk/WebView2Sdk.csproj webview2_project)
if(NOT webview2_project MATCHES "Include=\"Microsoft.Web.WebView2\" Version=\"\\[([0-9.]+)\\]\"")
  message(FATAL_ERROR "WebView2Sdk.csproj pins no version of Microsoft.Web.WebView2")
endif()
set(CORVANE_WEBVIEW2_VERSION ${CMAKE_MATCH_1})

if(DEFINED ENV{NUGET_PACKAGES})
  set(webview2_packages_default $ENV{NUGET_PACKAGES})
else()
  set(webview2_packages_default $ENV{HOME}/.nuget/packages)
endif()
set(CORVANE_WEBVIEW2_SDK_DIR
    "${webview2_packages_default}/microsoft.web.webview2/${CORVANE_WEBVIEW2_VERSION}"
    CACHE PATH "The restored Microsoft.Web.WebView2 package")
if(DEFINED ENV{CI})
  set(webview2_required_default ON)
else()
  set(webview2_required_default OFF)
endif()
option(CORVANE_REQUIRE_WEBVIEW2 "Fail when the WebView2 SDK is missing" ${webview2_required_default})

set(webview2_native ${CORVANE_WEBVIEW2_SDK_DIR}/build/native)
if(EXISTS ${webview2_native}/include/WebView2.h AND EXISTS ${webview2_native}/x64/WebView2Loader.dll)
  set(CORVANE_WEBVIEW2_FOUND TRUE)
  set(CORVANE_WEBVIEW2_LOADER_DLL ${webview2_native}/x64/WebView2Loader.dll)
  add_library(corvane_webview2_sdk INTERFACE)
  target_include_directories(corvane_webview2_sdk SYSTEM INTERFACE
                             ${PROJECT_SOURCE_DIR}/cmake/webview2-shim ${webview2_native}/include)
  target_link_libraries(corvane_webview2_sdk INTERFACE ole32 oleaut32 uuid shlwapi)
else()
  set(CORVANE_WEBVIEW2_FOUND FALSE)
  string(CONCAT webview2_missing
         "No WebView2 SDK ${CORVANE_WEBVIEW2_VERSION} at ${CORVANE_WEBVIEW2_SDK_DIR}: run "
         "scripts/restore-webview2-sdk.sh (it needs the .NET SDK's dotnet command)")
  if(CORVANE_REQUIRE_WEBVIEW2)
    message(FATAL_ERROR "${webview2_missing}")
  endif()
  message(WARNING "${webview2_missing}. The Windows program corvane.exe is not built.")
endif()
