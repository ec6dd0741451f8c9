# The compiler cache, when the machine has it. Every call carries the settings
# this build relies on, whatever the user's ccache.conf says, so a fresh clone
# in any folder (CI's included) hits what an earlier build stored:
#  * base_dir = the source folder: absolute paths below it (sources, include
#    folders, the build folder inside it) are hashed as relative ones;
#  * hash_dir off: the working folder stays out of the hash (debug info then
#    names the folder of whichever build stored the object).
# No precompiled headers: on sampled files with GCC 12 they saved little (code
# generation dominates at -O2, and loading a 140 to 200 MB header costs small
# files seconds); unity builds (CMakeLists.txt) share the parsing instead.
# A launcher script rather than `cmake -E env`: cheaper per call, and
# whisper.cpp's own build takes it as its launcher too.
find_program(CCACHE_PROGRAM ccache)
set(KORV_COMPILER_LAUNCHER "")
if(CCACHE_PROGRAM)
  set(KORV_COMPILER_LAUNCHER "${CMAKE_BINARY_DIR}/ccache-launcher")
  file(CONFIGURE OUTPUT "${KORV_COMPILER_LAUNCHER}" @ONLY CONTENT [[#!/bin/sh
CCACHE_BASEDIR='@CMAKE_SOURCE_DIR@' CCACHE_NOHASHDIR=1
export CCACHE_BASEDIR CCACHE_NOHASHDIR
exec '@CCACHE_PROGRAM@' "$@"
]])
  file(CHMOD "${KORV_COMPILER_LAUNCHER}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER "${KORV_COMPILER_LAUNCHER}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${KORV_COMPILER_LAUNCHER}")
endif()
