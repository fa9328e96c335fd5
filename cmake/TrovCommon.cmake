# Settings shared by every target of the project.

# 64-bit file offsets everywhere (also in the i386 build).
add_compile_definitions(_FILE_OFFSET_BITS=64 _LARGEFILE64_SOURCE _GNU_SOURCE
  TROV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  TROV_VERSION_MINOR=${PROJECT_VERSION_MINOR}
  TROV_VERSION_PATCH=${PROJECT_VERSION_PATCH}
  TROV_VERSION_BUILD_MAJOR=${TROV_VERSION_BUILD_MAJOR}
  TROV_VERSION_BUILD_MINOR=${TROV_VERSION_BUILD_MINOR})

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Shared libraries link with --no-undefined (TROV_NO_UNDEFINED), except under
# the sanitizers: there each program carries the sanitizer runtimes, linked
# in statically, and the shared libraries and the modules it loads take them
# from the program (the list names what they use). Every test is a process
# of its own, and with the two shared runtimes each start and leak check cost
# more: a test program's start took 20-35 ms more processor time (the leak
# check scans the data of both runtimes), and the sanitizer tests on two
# processors 268 s instead of 247 s.
if(TROV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fsanitize=address,undefined;-static-libasan;-static-libubsan;-Wl,--dynamic-list=${CMAKE_CURRENT_LIST_DIR}/sanitizer-runtime.list>")
  set(TROV_NO_UNDEFINED)
else()
  set(TROV_NO_UNDEFINED -Wl,--no-undefined)
endif()

# Processor of this build: "x64" or "x86".
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TROV_ARCH x86)
else()
  set(TROV_ARCH x64)
endif()

# Debian multiarch directory of this build's libraries.
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  if(TROV_ARCH STREQUAL "x86")
    set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
  else()
    set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
  endif()
endif()
set(TROV_SYSLIBDIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

find_library(JANSSON_STATIC NAMES libjansson.a PATHS ${TROV_SYSLIBDIR} NO_DEFAULT_PATH)
find_library(JANSSON_SHARED NAMES jansson PATHS ${TROV_SYSLIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(CRYPTO_LIB NAMES crypto PATHS ${TROV_SYSLIBDIR} NO_DEFAULT_PATH REQUIRED)
find_package(Threads REQUIRED)

# Exported API of libzelutil: hidden by default, ZEL_API marks what is exported.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
