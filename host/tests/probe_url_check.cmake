# cmake -DURL=... -P probe_url_check.cmake: fails exactly when the configure would refuse URL.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/probe_url.cmake)
corvane_check_probe_url("${URL}")
