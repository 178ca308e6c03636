# Boost::headers, for Boost.Beast and Boost.Asio (header-only): the prober
# service, its tests and the benchmarks. A native build takes Boost's own
# CMake package. A cross build takes the host's headers, which are the same
# for every target, through a folder that holds nothing but them, so that
# no other host header can stand in for one of the target's.
if(CMAKE_CROSSCOMPILING)
  set(VANTICK_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's headers, used for the target of a cross build")
  if(NOT EXISTS ${VANTICK_BOOST_HEADERS}/version.hpp)
    message(FATAL_ERROR "Boost's headers are not in ${VANTICK_BOOST_HEADERS} (tools/install-deps installs them)")
  endif()
  set(boost_include ${CMAKE_BINARY_DIR}/boost-headers)
  file(MAKE_DIRECTORY ${boost_include})
  file(CREATE_LINK ${VANTICK_BOOST_HEADERS} ${boost_include}/boost SYMBOLIC)
  add_library(vantick_boost_headers INTERFACE)
  target_include_directories(vantick_boost_headers SYSTEM INTERFACE ${boost_include})
  add_library(Boost::headers ALIAS vantick_boost_headers)
else()
  find_package(Boost 1.74 REQUIRED)
  # GCC warns that ThreadSanitizer does not see the fences that Asio puts
  # around handler calls; handlers pass between threads through the
  # scheduler's lock, which it does see.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -Wno-tsan)
  endif()
endif()
