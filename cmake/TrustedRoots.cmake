# Compiles the trusted root certificates into the program: Debian's CA bundle
# as it is at build time, plus NUVEK_EXTRA_ROOTS_PEM when a test build sets it.
# At run time the host's certificate store is never consulted.
set(NUVEK_SYSTEM_ROOTS_PEM "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "CA bundle compiled into the program (Debian package ca-certificates)")
if(NOT EXISTS "${NUVEK_SYSTEM_ROOTS_PEM}")
  message(FATAL_ERROR "CA bundle ${NUVEK_SYSTEM_ROOTS_PEM} not found: install ca-certificates")
endif()

set(_roots_inputs "${NUVEK_SYSTEM_ROOTS_PEM}")
if(NUVEK_EXTRA_ROOTS_PEM)
  if(NOT EXISTS "${NUVEK_EXTRA_ROOTS_PEM}")
    message(FATAL_ERROR "NUVEK_EXTRA_ROOTS_PEM: ${NUVEK_EXTRA_ROOTS_PEM} not found")
  endif()
  list(APPEND _roots_inputs "${NUVEK_EXTRA_ROOTS_PEM}")
  message(STATUS "Extra trusted roots compiled in from ${NUVEK_EXTRA_ROOTS_PEM} (test build)")
endif()

set(_roots_pem "")
foreach(_input IN LISTS _roots_inputs)
  file(READ "${_input}" _content)
  string(APPEND _roots_pem "${_content}\n")
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_roots_inputs})

set(NUVEK_TRUSTED_ROOTS_CPP "${CMAKE_BINARY_DIR}/generated/trusted_roots.cpp")
nuvek_embed_pem("${NUVEK_TRUSTED_ROOTS_CPP}" engine/trusted_roots.h trusted_roots_pem "${_roots_pem}" "${_roots_inputs}")
