# The Windows program, cross-compiled with mingw-w64 (toolchain file cmake/mingw-w64.cmake; the
# script .ci/windows-build drives it and smoke-tests the result under Wine). Boost, CLI11 and fmt
# come from their Debian headers as header-only libraries; OpenSSL is built for Windows beforehand
# (include/, libssl.a, libcrypto.a under CORVANTIS_OPENSSL_ROOT). Tests and benchmarks run on Linux
# only.
#
# The modules are the same library targets as on Linux (cmake/modules.cmake), each compiled in
# unity batches: the Asio and Beast headers dominate the cost of every translation unit, and a
# batch parses them once for several files.
set(CORVANTIS_HEADERS_DIR "" CACHE PATH "A directory holding the boost, CLI and fmt header trees")
set(CORVANTIS_OPENSSL_ROOT "" CACHE PATH "OpenSSL built for Windows: include/, libssl.a and libcrypto.a")
if(NOT CORVANTIS_HEADERS_DIR OR NOT CORVANTIS_OPENSSL_ROOT)
  message(FATAL_ERROR "The Windows build needs CORVANTIS_HEADERS_DIR and CORVANTIS_OPENSSL_ROOT")
endif()

add_library(corvantis_options INTERFACE)
target_compile_definitions(corvantis_options INTERFACE
  ${CORVANTIS_DEFINITIONS}
  FMT_HEADER_ONLY BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB
  _WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Internal-linkage types inside coroutine frames look like a header's to the compiler once the
# files are batched; in a unity build that warning says nothing.
add_library(corvantis_warnings INTERFACE)
target_compile_options(corvantis_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wnon-virtual-dtor -Wno-subobject-linkage
  $<$<BOOL:${CORVANTIS_WERROR}>:-Werror>)
add_library(corvantis_external INTERFACE)
target_include_directories(corvantis_external SYSTEM INTERFACE ${CORVANTIS_HEADERS_DIR} ${CORVANTIS_OPENSSL_ROOT}/include)
# OpenSSL's static libraries come first, as they call into the system libraries after them (user32
# is OpenSSL's: it asks whether the process has a visible desktop before it shows a fatal error).
target_link_libraries(corvantis_external INTERFACE ${CORVANTIS_OPENSSL_ROOT}/libssl.a ${CORVANTIS_OPENSSL_ROOT}/libcrypto.a
  ws2_32 mswsock bcrypt crypt32 advapi32 netapi32 shell32 userenv user32)
# The service host's Linux stand-in has no Windows part.
set(CORVANTIS_MODULE_EXCLUDE "/src/winsvc/standin/")
if(NOT CORVANTIS_UNITY_BATCH)
  set(CORVANTIS_UNITY_BATCH 16)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/modules.cmake)

add_executable(corvantis ${PROJECT_SOURCE_DIR}/src/main.cpp ${CMAKE_CURRENT_LIST_DIR}/windows/header_only.cpp)
target_link_libraries(corvantis PRIVATE corvantis_app corvantis_warnings)
# One self-contained executable: the C++ runtime and the thread library linked in.
target_link_options(corvantis PRIVATE -static)
