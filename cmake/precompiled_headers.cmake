# Asio, Beast and {fmt} cost seconds of parsing in every file
# that includes them, and Google Test one more. Two precompiled headers, each
# built once, are reused by every target of the tree: `product_headers` by
# the programs' code, `test_headers` (the same plus Google Test) by the code
# that links Google Test. Only the parsing is shared: every file still
# includes what it uses, which the fuzzing tree (no precompiled headers)
# checks for the sources it compiles.

set(quorvanel_product_headers
  <algorithm> <chrono> <cstdint> <functional> <memory> <optional> <string>
  <string_view> <vector>
  <boost/asio.hpp> <boost/asio/ssl.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp>
  <fmt/format.h>)
# Boost.JSON stays out: its targets bring compile definitions of their own,
# and a precompiled header is used only where the definitions it saw match.

add_library(product_headers STATIC cmake/precompiled_headers.cc)
target_link_libraries(product_headers PRIVATE boost_impl
                      ${QUORVANEL_FMT_TARGET})
target_precompile_headers(product_headers PRIVATE ${quorvanel_product_headers})

if(BUILD_TESTING AND NOT QUORVANEL_PORTABLE)
  find_package(GTest REQUIRED)  # its targets are seen only where found
  add_library(test_headers STATIC cmake/precompiled_headers.cc)
  target_link_libraries(test_headers PRIVATE boost_impl
                        ${QUORVANEL_FMT_TARGET} GTest::gmock GTest::gtest)
  target_precompile_headers(test_headers PRIVATE ${quorvanel_product_headers}
                            <gtest/gtest.h> <gmock/gmock.h>)
endif()

# The library and program targets defined in `dir` and below it.
function(quorvanel_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    quorvanel_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `target` links `wanted`, directly or through its libraries.
function(quorvanel_links target wanted out)
  set(seen ${target})
  set(queue ${target})
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue current)
    if(current STREQUAL wanted)
      set(found TRUE)
      break()
    endif()
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    get_target_property(type ${current} TYPE)
    set(libraries "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND libraries ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND libraries ${interface})
    endif()
    foreach(library ${libraries})
      if(NOT library IN_LIST seen)
        list(APPEND seen ${library})
        list(APPEND queue ${library})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Every static library and program that is built with Asio's settings (it
# links boost_impl) reuses the headers; shared libraries are built with other
# code generation flags and keep their own parsing.
function(quorvanel_reuse_precompiled_headers)
  quorvanel_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$" OR
       target MATCHES "^(boost_impl|product_headers|test_headers)$")
      continue()
    endif()
    quorvanel_links(${target} boost_impl uses_asio)
    if(NOT uses_asio)
      continue()
    endif()
    set(base product_headers)
    if(TARGET test_headers)
      quorvanel_links(${target} GTest::gtest uses_gtest)
      if(uses_gtest)
        set(base test_headers)
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${base})
  endforeach()
endfunction()
