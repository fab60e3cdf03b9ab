# The maker's Telegram contact link: one build setting, read by the host (open_telegram) and by
# the page (its contact links), checked here once. Its default lives in packaging/contact_link.txt,
# which the page's own build also reads when it is built without CMake (development, tests).

# An absolute https address whose host begins with a letter or digit (the page opens only
# addresses that match "https?://\w+"), with nothing that would need quoting in the program's
# source or the page's script: no spaces, quotes or backslashes.
function(corvane_check_contact_link value)
  if(NOT value MATCHES "^https://[A-Za-z0-9][A-Za-z0-9.-]*(/[A-Za-z0-9._~%/?=&+-]*)?$")
    message(FATAL_ERROR
      "CORVANE_CONTACT_URL must be an https address such as https://t.me/name, got \"${value}\"")
  endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/contact_link.txt corvane_contact_default
       LIMIT_COUNT 1)
  set(CORVANE_CONTACT_URL "${corvane_contact_default}" CACHE STRING
      "The maker's Telegram contact link (https), opened by the host and linked from the page")
  corvane_check_contact_link("${CORVANE_CONTACT_URL}")
endif()
