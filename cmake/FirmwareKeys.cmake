# Compiles firmware signing keys into the program: with
# -DNUVEK_FIRMWARE_PUBKEY_PEM=file (one or more PEM "PUBLIC KEY" blocks),
# every build of it checks firmware signatures, whatever the environment says.
set(NUVEK_FIRMWARE_PUBKEY_PEM "" CACHE FILEPATH
    "PEM file of firmware signing public keys compiled into the program (empty: none)")

set(_keys_pem "")
if(NUVEK_FIRMWARE_PUBKEY_PEM)
  if(NOT EXISTS "${NUVEK_FIRMWARE_PUBKEY_PEM}")
    message(FATAL_ERROR "NUVEK_FIRMWARE_PUBKEY_PEM: ${NUVEK_FIRMWARE_PUBKEY_PEM} not found")
  endif()
  file(READ "${NUVEK_FIRMWARE_PUBKEY_PEM}" _keys_pem)
  if(NOT _keys_pem MATCHES "-----BEGIN PUBLIC KEY-----")
    message(FATAL_ERROR "NUVEK_FIRMWARE_PUBKEY_PEM: ${NUVEK_FIRMWARE_PUBKEY_PEM} holds no PUBLIC KEY block")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NUVEK_FIRMWARE_PUBKEY_PEM}")
  message(STATUS "Firmware signing keys compiled in from ${NUVEK_FIRMWARE_PUBKEY_PEM}: signatures always checked")
endif()

set(NUVEK_FIRMWARE_KEYS_CPP "${CMAKE_BINARY_DIR}/generated/firmware_keys_compiled_in.cpp")
nuvek_embed_pem("${NUVEK_FIRMWARE_KEYS_CPP}" engine/firmware_keys.h compiled_in_signing_keys_pem "${_keys_pem}"
                "${NUVEK_FIRMWARE_PUBKEY_PEM}")
