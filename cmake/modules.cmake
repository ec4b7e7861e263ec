# The modules of src/, each its own static library that links only the modules below it. The
# program, the tests, the benchmarks, the fuzz targets and the Windows program all link these
# targets; the configurations differ only in the compile options of corvantis_options and in the
# external libraries behind corvantis_external.
#
# A module sees only its own headers and those of the modules it links: its include directory is a
# folder of the build tree (layers/<module>) holding one link, to its own folder of src/. Linking a
# module brings that module's folder into view, so an #include that reaches a module above fails to
# compile, and a call into one fails to link.
#
# Before including this file a configuration defines:
#   corvantis_options    compile definitions and options of every module (INTERFACE target)
#   corvantis_warnings   warning options of our own code (INTERFACE target)
#   corvantis_external   Boost, OpenSSL, CLI11, {fmt} and threads (INTERFACE target)
#   CORVANTIS_MODULE_EXCLUDE  a regular expression of source paths the configuration leaves out
#                             (empty: none)
#   CORVANTIS_UNITY_BATCH     0, or the number of source files a module compiles together in one
#                             unity batch (the extra configurations: the Asio and Beast headers
#                             dominate every translation unit, and a batch parses them once)
#
# Module libraries are built only when something that is built links them.
set(CORVANTIS_SRC ${PROJECT_SOURCE_DIR}/src)

# Compiles the sources of <target> in unity batches of CORVANTIS_UNITY_BATCH files. A batch joins
# the anonymous namespaces of its files; what two files share (a log target, a constant, a helper)
# has one home in a header, so no two files keep private helpers of the same name, and a compile
# error "redefinition of ..." or "... is ambiguous" in a batch means one was added.
function(corvantis_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANTIS_UNITY_BATCH})
  # Internal-linkage types inside coroutine frames look like a header's to the compiler once the
  # files are batched; in a unity build that warning says nothing.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
set(CORVANTIS_LAYERS ${CMAKE_BINARY_DIR}/layers)

# corvantis_module(<name> [DIR <folder of src/>] [DEPS <modules below>...])
# Defines the target corvantis_<name> from the .cpp files under src/<DIR> (DIR defaults to name).
function(corvantis_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR" "DEPS")
  if(NOT arg_DIR)
    set(arg_DIR ${name})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CORVANTIS_SRC}/${arg_DIR}/*.cpp)
  if(CORVANTIS_MODULE_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${CORVANTIS_MODULE_EXCLUDE}")
  endif()
  set(layer ${CORVANTIS_LAYERS}/${name})
  get_filename_component(parent ${layer}/${arg_DIR} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CORVANTIS_SRC}/${arg_DIR} ${layer}/${arg_DIR} SYMBOLIC)
  set(deps)
  foreach(dep IN LISTS arg_DEPS)
    if(NOT TARGET corvantis_${dep})
      message(FATAL_ERROR "Module ${name} links ${dep}, which is not defined before it")
    endif()
    list(APPEND deps corvantis_${dep})
  endforeach()
  set(target corvantis_${name})
  if(sources)
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${sources})
    if(CORVANTIS_UNITY_BATCH)
      corvantis_unity_batches(${target})
    endif()
    target_include_directories(${target} PUBLIC ${layer})
    target_link_libraries(${target} PUBLIC ${deps} corvantis_options corvantis_external
                                    PRIVATE corvantis_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${layer})
    target_link_libraries(${target} INTERFACE ${deps} corvantis_options corvantis_external)
  endif()
  set_property(GLOBAL APPEND PROPERTY CORVANTIS_MODULES ${name})
endfunction()

# From the bottom layer up; each line names the modules its code reaches directly.
corvantis_module(text)
corvantis_module(util)
corvantis_module(runtime)
corvantis_module(json DEPS text)
corvantis_module(platform DEPS runtime)
corvantis_module(logging DEPS json platform text)
corvantis_module(models DEPS json text util)
corvantis_module(listen DEPS logging platform runtime)
corvantis_module(auth DEPS logging text)
corvantis_module(tls DEPS auth listen platform)
corvantis_module(storage_codec DIR storage/codec DEPS models util)
corvantis_module(storage_ring DIR storage/ring DEPS storage_codec models util)
corvantis_module(storage_compute DIR storage/compute DEPS storage_ring json models)
corvantis_module(storage_tasks DIR storage/tasks DEPS storage_compute json logging platform runtime)
corvantis_module(http DEPS auth json listen logging platform runtime text)
corvantis_module(service DEPS storage_tasks json logging models runtime text util)
corvantis_module(config DEPS json listen platform text tls)
corvantis_module(winsvc DEPS platform text)
corvantis_module(handlers DEPS service http auth json logging models runtime text)
corvantis_module(mcp DEPS service http auth json listen logging models platform runtime text)
corvantis_module(app DEPS handlers mcp config winsvc service http tls listen auth logging platform
                          runtime text)

# Everything above at once: what the tests and benchmarks link.
add_library(corvantis_lib INTERFACE)
target_link_libraries(corvantis_lib INTERFACE corvantis_app)

# Links <target> to the modules that <files> include, directly or through the headers beside them
# that they include (test and fuzz support headers): a test or fuzz target needs no list of its own.
function(corvantis_link_included_modules target)
  set(pending ${ARGN})
  set(seen)
  set(modules)
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    get_filename_component(dir ${file} DIRECTORY)
    file(STRINGS ${file} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(EXISTS ${dir}/${header})
        list(APPEND pending ${dir}/${header})
      elseif(header MATCHES "^storage/([a-z]+)/")
        list(APPEND modules corvantis_storage_${CMAKE_MATCH_1})
      elseif(header MATCHES "^([a-z_]+)/")
        list(APPEND modules corvantis_${CMAKE_MATCH_1})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES modules)
  target_link_libraries(${target} PRIVATE ${modules})
endfunction()
