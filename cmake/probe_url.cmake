# The address the engine fetches through the tunnel to measure its delay: one build setting,
# checked here once and built into the program and the companion.

# An absolute http(s) address whose host begins with a letter or digit, with an optional port,
# and nothing that would need quoting in the program's source: no spaces, quotes or backslashes.
function(corvane_check_probe_url value)
  if(NOT value MATCHES "^https?://[A-Za-z0-9][A-Za-z0-9.-]*(:[0-9]+)?(/[A-Za-z0-9._~%/?=&+-]*)?$")
    message(FATAL_ERROR
      "CORVANE_PROBE_URL must be an http(s) address such as https://www.gstatic.com/generate_204, got \"${value}\"")
  endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(CORVANE_PROBE_URL "https://www.gstatic.com/generate_204" CACHE STRING
      "The address fetched through the tunnel to measure its delay (http or https)")
  corvane_check_probe_url("${CORVANE_PROBE_URL}")
endif()
