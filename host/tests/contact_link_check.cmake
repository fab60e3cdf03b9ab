# cmake -DLINK=... -P contact_link_check.cmake: fails exactly when the configure would refuse LINK.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/contact_link.cmake)
corvane_check_contact_link("${LINK}")
