# Each library target takes every .cpp of its folder (and sub-folders) except
# program entry points named main.cpp, so adding a module never means editing
# a build file.
function(stravik_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# The heavy headers, compiled once by the first library and reused by every
# library compiled with its flags: each compiled copy is a few hundred MB on
# disk and a minute of compiling. A library whose flags differ passes OWN_PCH,
# since g++ refuses a header compiled under other flags (-Winvalid-pch says so,
# and a warning fails the build).
set(STRAVIK_PCH
  <boost/asio.hpp>
  <nlohmann/json.hpp>
  <string>
  <vector>
  <map>
  <functional>
  <memory>)

function(stravik_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "OWN_PCH" "" "")
  stravik_glob_sources(_srcs ${dir})
  if(NOT _srcs)
    # a room with no module yet still makes a linkable library
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  get_property(_owner GLOBAL PROPERTY STRAVIK_PCH_OWNER)
  if(_arg_OWN_PCH OR NOT _owner)
    target_precompile_headers(${name} PRIVATE ${STRAVIK_PCH})
    if(NOT _arg_OWN_PCH)
      set_property(GLOBAL PROPERTY STRAVIK_PCH_OWNER ${name})
    endif()
  else()
    target_precompile_headers(${name} REUSE_FROM ${_owner})
  endif()
endfunction()
