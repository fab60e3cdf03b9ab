# The installed layout and the Debian package. The program finds its resources in
# <prefix>/lib/corvane when it runs as <prefix>/bin/corvane; the engine locator looks in that
# folder's binaries/, where a packager puts sing-box as sing-box-x86_64-unknown-linux-gnu.

include(GNUInstallDirs)

# corvane-tray, the program a window hidden for a while hands over to, lives beside corvane.
install(TARGETS corvane corvane-tray RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The resource folder always exists, so the installed program never falls back to its bin folder.
install(DIRECTORY DESTINATION lib/corvane/binaries)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/corvane.desktop DESTINATION share/applications)

# The engine service: the root daemon, its socket and service units, the engine's system user and
# the polkit action that says who may connect.
set(corvane_service_files ${CMAKE_CURRENT_LIST_DIR}/service)
install(TARGETS corvane-engine-service RUNTIME DESTINATION lib/corvane)
install(FILES ${corvane_service_files}/corvane-engine.socket
              ${corvane_service_files}/corvane-engine.service
        DESTINATION lib/systemd/system)
install(FILES ${corvane_service_files}/corvane-engine.sysusers DESTINATION lib/sysusers.d
        RENAME corvane.conf)
install(FILES ${corvane_service_files}/com.halvorn.corvane.connect.policy
        DESTINATION share/polkit-1/actions)
set(corvane_icons ${PROJECT_SOURCE_DIR}/packaging/icons)
install(FILES ${corvane_icons}/32x32.png DESTINATION share/icons/hicolor/32x32/apps
        RENAME corvane.png)
install(FILES ${corvane_icons}/128x128.png DESTINATION share/icons/hicolor/128x128/apps
        RENAME corvane.png)
install(FILES ${corvane_icons}/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps
        RENAME corvane.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_CONTACT "Halvorn")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane (By Halvorn) - Internet connection stabilizer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Halvorn")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Libraries come from dpkg-shlibdeps; these are programs the host starts: pkexec to launch the
# engine with administrator rights, xclip for the clipboard, xdg-open for links; and the page's
# text face, Inter, which Linux systems do not all carry.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# polkitd answers the engine service's question (pkcheck); pkexec stays for a machine where the
# service is not running.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, polkitd, xclip, xdg-utils, fonts-inter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
