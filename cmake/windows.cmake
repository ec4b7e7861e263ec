# The Windows program, cross-compiled with mingw-w64 (toolchain file cmake/mingw-w64.cmake; the
# script .ci/windows-build drives it and smoke-tests the result under Wine). Boost, CLI11 and fmt
# come from their Debian headers as header-only libraries. Tests and benchmarks run on Linux only.
#
# TLS: with CORVANTIS_OPENSSL_ROOT naming OpenSSL built for Windows (include/, libssl.a,
# libcrypto.a) the program has TLS. Without it the program serves plain HTTP only: the tls module's
# OpenSSL parts give way to src/tls/without_tls.cpp, the headers in cmake/windows/without-tls stand
# in for the TLS headers of the transport code, and configuration validation refuses every TLS
# setting but "off". Building OpenSSL for Windows takes longer than CI allows, so CI builds without.
#
# The sources compile in a few unity batches: the Asio and Beast headers dominate the cost of
# every translation unit, and batching parses them a few times instead of once per file. A batch
# joins the anonymous namespaces of its files, so files that keep the same name in the anonymous
# namespace of one namespace (a kTarget, say) must go to different batches: each entry of
# CORVANTIS_UNITY_APART lists such files, separated by commas, and its files are spread over the
# batches. A compile error "redefinition of ..." in a batch means an entry is missing there. A
# file whose anonymous namespace repeats a function that a shared header declares (a call there
# turns ambiguous) compiles on its own: CORVANTIS_UNITY_ALONE.
set(CORVANTIS_HEADERS_DIR "" CACHE PATH "A directory holding the boost, CLI and fmt header trees")
set(CORVANTIS_OPENSSL_ROOT "" CACHE PATH "OpenSSL built for Windows: include/, libssl.a and libcrypto.a")
set(CORVANTIS_UNITY_BATCHES 3 CACHE STRING "Number of unity batches")
set(CORVANTIS_UNITY_APART
  "app/drain.cpp,app/main_body.cpp,app/serving.cpp"
  "storage/tasks/actor.cpp,storage/tasks/actor_computed.cpp,storage/tasks/dispatcher.cpp"
  "handlers/handlers.cpp,handlers/fleet.cpp,handlers/series.cpp")
set(CORVANTIS_UNITY_ALONE
  service/series.cpp)  # saturating_sub, also in service/episode_merge.hpp
if(NOT CORVANTIS_HEADERS_DIR)
  message(FATAL_ERROR "The Windows build needs CORVANTIS_HEADERS_DIR")
endif()

file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
# The service host's Linux stand-in has no Windows part.
list(FILTER sources EXCLUDE REGEX "/src/winsvc/standin/")
if(NOT CORVANTIS_OPENSSL_ROOT)
  list(FILTER sources EXCLUDE REGEX "/src/tls/(server_tls|certificate|openssl_error)\\.cpp$")
endif()

add_executable(corvantis ${sources} ${CMAKE_CURRENT_LIST_DIR}/windows/header_only.cpp)
# Batches by UNITY_GROUP; a file without one compiles on its own.
set_target_properties(corvantis PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
set(placed)
foreach(member IN LISTS CORVANTIS_UNITY_ALONE)
  list(APPEND placed ${PROJECT_SOURCE_DIR}/src/${member})
endforeach()
foreach(entry IN LISTS CORVANTIS_UNITY_APART)
  string(REPLACE "," ";" members "${entry}")
  list(LENGTH members count)
  if(count GREATER CORVANTIS_UNITY_BATCHES)
    message(FATAL_ERROR "More files apart than unity batches: ${entry}")
  endif()
  set(batch 0)
  foreach(member IN LISTS members)
    set(file ${PROJECT_SOURCE_DIR}/src/${member})
    if(file IN_LIST sources)
      set_source_files_properties(${file} PROPERTIES UNITY_GROUP batch${batch})
      list(APPEND placed ${file})
    endif()
    math(EXPR batch "${batch} + 1")
  endforeach()
endforeach()
set(index 0)
foreach(file IN LISTS sources)
  if(NOT file IN_LIST placed)
    math(EXPR batch "${index} % ${CORVANTIS_UNITY_BATCHES}")
    set_source_files_properties(${file} PROPERTIES UNITY_GROUP batch${batch})
    math(EXPR index "${index} + 1")
  endif()
endforeach()
target_include_directories(corvantis PRIVATE ${PROJECT_SOURCE_DIR}/src)
if(CORVANTIS_OPENSSL_ROOT)
  target_include_directories(corvantis SYSTEM PRIVATE ${CORVANTIS_HEADERS_DIR} ${CORVANTIS_OPENSSL_ROOT}/include)
  target_link_libraries(corvantis PRIVATE ${CORVANTIS_OPENSSL_ROOT}/libssl.a ${CORVANTIS_OPENSSL_ROOT}/libcrypto.a user32)
else()
  target_include_directories(corvantis SYSTEM PRIVATE ${CMAKE_CURRENT_LIST_DIR}/windows/without-tls
                                                      ${CORVANTIS_HEADERS_DIR})
  target_compile_definitions(corvantis PRIVATE CORVANTIS_WITHOUT_TLS)
endif()
target_compile_definitions(corvantis PRIVATE
  ${CORVANTIS_DEFINITIONS}
  FMT_HEADER_ONLY BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB
  _WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# Internal-linkage types inside coroutine frames look like a header's to the compiler once the
# files are batched; in a unity build that warning says nothing.
target_compile_options(corvantis PRIVATE
  -Wall -Wextra -Wpedantic -Wconversion -Wshadow -Wnon-virtual-dtor -Wno-subobject-linkage
  $<$<BOOL:${CORVANTIS_WERROR}>:-Werror>)
# One self-contained executable: the C++ runtime and the thread library linked in.
target_link_options(corvantis PRIVATE -static)
target_link_libraries(corvantis PRIVATE ws2_32 mswsock bcrypt crypt32 advapi32 netapi32 shell32 userenv)
