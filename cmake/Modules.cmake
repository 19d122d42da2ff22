# Each library target takes every .cpp of its folder (and sub-folders) except
# program entry points named main.cpp, so adding a module never means editing
# a build file.
function(stravik_glob_sources out dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  set(${out} ${_srcs} PARENT_SCOPE)
endfunction()

# The heavy headers, compiled once per target.
set(STRAVIK_PCH
  <boost/asio.hpp>
  <nlohmann/json.hpp>
  <string>
  <vector>
  <map>
  <functional>
  <memory>)

function(stravik_library name dir)
  stravik_glob_sources(_srcs ${dir})
  if(NOT _srcs)
    # a room with no module yet still makes a linkable library
    set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_empty} "")
    set(_srcs ${_empty})
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_precompile_headers(${name} PRIVATE ${STRAVIK_PCH})
endfunction()
