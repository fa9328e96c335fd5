# The standard headers that most of the product's sources include, compiled
# once per build for the libraries of several sources (trov_precompile_headers
# below). Parsing them was a large part of each source's compile. Not behind
# a compiler launcher such as ccache, which does not cache a compile that
# uses a precompiled header unless told to; the sources compile the same
# either way, since each still includes what it uses.
option(TROV_PCH "Precompile the standard headers for the product's libraries" ON)

set(TROV_PCH_HEADERS
  <algorithm> <functional> <map> <memory> <mutex> <optional> <sstream> <string>
  <string_view> <vector>
  <errno.h> <fcntl.h> <stdint.h> <stdio.h> <stdlib.h> <string.h> <sys/stat.h>
  <sys/types.h> <unistd.h>)

if(TROV_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The holder: a library with the flags of the product's libraries
  # (position-independent code, hidden visibility), so that theirs can reuse
  # its header. Nothing links it.
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/trov_pch.cpp)
    file(WRITE ${CMAKE_BINARY_DIR}/trov_pch.cpp "")
  endif()
  add_library(trov_pch STATIC EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/trov_pch.cpp)
  target_precompile_headers(trov_pch PRIVATE ${TROV_PCH_HEADERS})
endif()

# trov_precompile_headers(<target>...): the listed libraries (of C++ sources
# only) compile with the precompiled standard headers.
function(trov_precompile_headers)
  if(TARGET trov_pch)
    foreach(target ${ARGN})
      target_precompile_headers(${target} REUSE_FROM trov_pch)
    endforeach()
  endif()
endfunction()
