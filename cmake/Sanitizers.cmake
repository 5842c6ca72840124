# Instrumented builds, each in a build folder of its own:
#   -DNUVEK_SANITIZE=address  AddressSanitizer + UndefinedBehaviorSanitizer
#   -DNUVEK_SANITIZE=thread   ThreadSanitizer
#   -DNUVEK_FUZZ=ON           the libFuzzer targets of tests/fuzz (clang only),
#                             everything built with ASan + UBSan
set(NUVEK_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan + UBSan), thread (TSan) or empty")
option(NUVEK_FUZZ "Build the libFuzzer targets of tests/fuzz (clang)" OFF)

set(_sanitizer_flags "")
if(NUVEK_SANITIZE STREQUAL "address")
  # Any finding ends the process, so that the test that caused it fails.
  set(_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(NUVEK_SANITIZE STREQUAL "thread")
  set(_sanitizer_flags -fsanitize=thread)
elseif(NOT NUVEK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NUVEK_SANITIZE must be address, thread or empty (got '${NUVEK_SANITIZE}')")
endif()

if(NUVEK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NUVEK_FUZZ needs clang (libFuzzer); see scripts/fuzz.sh")
  endif()
  if(_sanitizer_flags)
    message(FATAL_ERROR "NUVEK_FUZZ builds carry their own sanitizers: leave NUVEK_SANITIZE empty")
  endif()
  # The fuzz targets themselves link with -fsanitize=fuzzer (tests/fuzz).
  set(_sanitizer_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
endif()

if(_sanitizer_flags)
  add_compile_options(${_sanitizer_flags} -fno-omit-frame-pointer -g)
  add_link_options(${_sanitizer_flags})
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wno-unknown-warning-option)
endif()
