# Project-wide compile settings. Warnings are errors on project code only.
add_library(velmo_options INTERFACE)
target_compile_options(velmo_options INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 flags Asio's coroutine frames (class-specific operator new/delete) as
  # mismatched; they are not. At -O3 it also reports impossible overlapping
  # copies inside libstdc++ for `"text" + std::to_string(n)` (-Wrestrict, a
  # known false positive of that release).
  target_compile_options(velmo_options INTERFACE -Wno-mismatched-new-delete -Wno-restrict)
endif()
target_include_directories(velmo_options INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")  # Clang and AppleClang
  # Asio 1.22 only switches coroutines on for clang through <experimental/coroutine>;
  # with libstdc++ the standard header is the one that works.
  target_compile_definitions(velmo_options INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
# Asio picks its aligned allocation function by what was included before it;
# fixing the choice keeps every file allocating and freeing the same way.
target_compile_definitions(velmo_options INTERFACE ASIO_NO_DEPRECATED ASIO_STANDALONE ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(VELMO_SANITIZE)
  # -O1 keeps sanitizer builds quick to compile and still fast to run.
  add_compile_options(-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false "maybe uninitialized" warnings inside libstdc++ under the sanitizers.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(VELMO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio issues std::atomic_thread_fence, which GCC warns ThreadSanitizer
    # does not model; its own synchronisation around it is visible to TSan.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
endif()

# One library per subsystem folder; sources are picked up by glob so that adding a
# file needs no CMake edit.
function(velmo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC velmo_options ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velmo_options ${ARG_DEPS})
  endif()
endfunction()
if(VELMO_FUZZ)
  # Coverage instrumentation for everything the fuzz targets link. clang 14
  # cannot compile coroutines with UndefinedBehaviorSanitizer ("cannot represent
  # a difference across sections"), so the fuzz build uses AddressSanitizer
  # alone; the g++ test build covers undefined behaviour.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
