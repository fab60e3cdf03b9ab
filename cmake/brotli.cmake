# libbrotli for the packed front end. Native builds use the system's; Debian has no build of it
# for mingw-w64, so the Windows cross build compiles Debian's brotli sources
# (scripts/fetch-brotli-source.sh puts them in CORVANE_BROTLI_SOURCE_DIR).
if(CMAKE_CROSSCOMPILING)
  set(CORVANE_BROTLI_SOURCE_DIR "" CACHE PATH "Unpacked brotli sources for the cross build")
  if(NOT EXISTS "${CORVANE_BROTLI_SOURCE_DIR}/c/include/brotli/decode.h")
    message(FATAL_ERROR "No brotli sources at '${CORVANE_BROTLI_SOURCE_DIR}': run "
                        "scripts/fetch-brotli-source.sh DIR and set CORVANE_BROTLI_SOURCE_DIR")
  endif()
  enable_language(C)
  file(GLOB brotli_sources ${CORVANE_BROTLI_SOURCE_DIR}/c/common/*.c
       ${CORVANE_BROTLI_SOURCE_DIR}/c/dec/*.c ${CORVANE_BROTLI_SOURCE_DIR}/c/enc/*.c)
  add_library(corvane_brotli STATIC ${brotli_sources})
  target_include_directories(corvane_brotli SYSTEM PUBLIC ${CORVANE_BROTLI_SOURCE_DIR}/c/include)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
  add_library(corvane_brotli INTERFACE)
  target_link_libraries(corvane_brotli INTERFACE PkgConfig::BROTLI)
endif()
