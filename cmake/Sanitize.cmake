# Sanitizer builds, applied to every target configured after this file is
# included (so to the device library, the emulator, the tools and the tests).
#   -DQIV_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer
#   -DQIV_SANITIZE=thread    ThreadSanitizer
# The test command builds these in their own build folders and runs the
# library's GoogleTest programs in them; any report ends the program with an
# error (see the *SAN_OPTIONS in scripts/test.sh).
set(QIV_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE QIV_SANITIZE PROPERTY STRINGS "" address thread)

if(QIV_SANITIZE STREQUAL "address")
  set(_qiv_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QIV_SANITIZE STREQUAL "thread")
  set(_qiv_san -fsanitize=thread)
elseif(NOT QIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QIV_SANITIZE must be address, thread or empty, not '${QIV_SANITIZE}'")
endif()

if(_qiv_san)
  if(QIV_BUILD_FUZZ)
    message(FATAL_ERROR "QIV_SANITIZE and QIV_BUILD_FUZZ do not go together (the fuzz build has its own)")
  endif()
  message(STATUS "Sanitizer build: ${_qiv_san}")
  add_compile_options(${_qiv_san} -fno-omit-frame-pointer -g)
  add_link_options(${_qiv_san})
endif()
