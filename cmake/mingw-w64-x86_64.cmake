# Cross-compiles vantick for 64-bit Windows with Debian's MinGW-w64 tool chain
# and runs what it builds under Wine.
#
# The "-posix" flavour of the compilers is required: only it gives
# std::thread and std::mutex (through winpthreads). Everything is linked
# statically, so the programs need no MinGW run-time DLLs next to them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VANTICK_MINGW_TRIPLET x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${VANTICK_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VANTICK_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VANTICK_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VANTICK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static also takes winpthreads as a static library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and the test discovery start the built programs through Wine, with a
# Wine prefix inside the build folder (wine-test.sh: wine-run.sh, with a
# second start when Wine gives up before the program runs).
find_program(VANTICK_WINE NAMES wine)
if(VANTICK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/wine-test.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
