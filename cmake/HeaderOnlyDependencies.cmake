# The JSON library (nlohmann-json) is a header-only package from Debian's
# archive. A native build finds it
# through its CMake package. A cross build cannot: its package search is
# confined to the target's root, and adding the host's /usr/include as a
# whole would put the host's C library headers before the target's. So a
# cross build gets a folder of its own that holds a link to its header
# tree and nothing else, and the same target name as the package gives.
if(CMAKE_CROSSCOMPILING)
  set(VANTICK_HEADER_ONLY_DIR ${CMAKE_BINARY_DIR}/header-only)
  file(MAKE_DIRECTORY ${VANTICK_HEADER_ONLY_DIR})
  foreach(dependency IN ITEMS "nlohmann_json::nlohmann_json;nlohmann;json.hpp")
    list(GET dependency 0 target)
    list(GET dependency 1 folder)
    list(GET dependency 2 header)
    find_path(VANTICK_HOST_${folder}_INCLUDE ${folder}/${header}
              PATHS /usr/include /usr/local/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT VANTICK_HOST_${folder}_INCLUDE)
      message(FATAL_ERROR "${folder}/${header} not found on the build machine; run tools/install-deps")
    endif()
    file(CREATE_LINK ${VANTICK_HOST_${folder}_INCLUDE}/${folder} ${VANTICK_HEADER_ONLY_DIR}/${folder} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VANTICK_HEADER_ONLY_DIR})
  endforeach()
else()
  find_package(nlohmann_json 3.10 CONFIG REQUIRED)
endif()
