# Self-update: the version and the release channel are fixed when the program
# is built. A release build sets all three, for example
#   -DCUTLEDGER_VERSION=1.0.3
#   -DCUTLEDGER_UPDATE_BASE_URL=https://releases.example.org/cutledger/
#   -DCUTLEDGER_UPDATE_PUBKEY=RWQ...   (second line of the minisign .pub file)

foreach(value IN ITEMS "${CUTLEDGER_VERSION}" "${CUTLEDGER_UPDATE_BASE_URL}" "${CUTLEDGER_UPDATE_PUBKEY}")
  if(value MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "update settings must not contain quotes, backslashes or line breaks: ${value}")
  endif()
endforeach()
# The project address goes into a C++ string and an HTML attribute.
if(NOT CUTLEDGER_PROJECT_URL MATCHES "^https?://[^ \"'<>&\\\\\n]+$")
  message(FATAL_ERROR "CUTLEDGER_PROJECT_URL must be an http(s) address without quotes, spaces, <, > or &")
endif()
if(NOT CUTLEDGER_UPDATE_BASE_URL STREQUAL "")
  if(NOT CUTLEDGER_UPDATE_BASE_URL MATCHES "^https://.+/$")
    message(FATAL_ERROR "CUTLEDGER_UPDATE_BASE_URL must begin with https:// and end with /")
  endif()
  if(CUTLEDGER_UPDATE_PUBKEY STREQUAL "")
    message(WARNING "CUTLEDGER_UPDATE_PUBKEY is empty: this build will refuse every update")
  endif()
endif()

configure_file(${CMAKE_SOURCE_DIR}/src/version.h.in ${CMAKE_BINARY_DIR}/generated/version.h @ONLY)

# Two small programs around the update code for the end-to-end test: the
# "running" release and the "published" one, differing only in their version.
function(cutledger_update_probe name version)
  add_executable(${name} tests/e2e/update/probe.cpp)
  target_link_libraries(${name} PRIVATE cutledger_core)
  target_compile_definitions(${name} PRIVATE PROBE_VERSION="${version}")
endfunction()
if(NOT CUTLEDGER_FUZZ)
  cutledger_update_probe(update-probe 1.0.3)
  cutledger_update_probe(update-probe-next 1.0.4)
endif()
