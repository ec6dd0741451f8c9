# whisper.cpp, CPU only, built once per build folder as an external project so
# that its own options stay out of ours and ordinary rebuilds never touch it.
# scripts/setup.sh unpacks the checked source into a cache shared by every
# build. The same build also gives whisper-cli, the benchmark's baseline.
include(ExternalProject)

set(KORV_WHISPER_VERSION 1.9.1)
if(DEFINED ENV{KORV_DEPS_CACHE})
  set(korv_deps_cache "$ENV{KORV_DEPS_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(korv_deps_cache "$ENV{XDG_CACHE_HOME}/korvane")
else()
  set(korv_deps_cache "$ENV{HOME}/.cache/korvane")
endif()
set(KORV_WHISPER_DIR "${korv_deps_cache}/whisper.cpp-${KORV_WHISPER_VERSION}" CACHE PATH "whisper.cpp source folder")
if(NOT EXISTS "${KORV_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR "whisper.cpp ${KORV_WHISPER_VERSION} not found in ${KORV_WHISPER_DIR}: run scripts/setup.sh")
endif()

set(whisper_build "${CMAKE_BINARY_DIR}/whisper.cpp")
set(whisper_libs
  "${whisper_build}/src/libwhisper.a"
  "${whisper_build}/ggml/src/libggml.a"
  "${whisper_build}/ggml/src/libggml-cpu.a"
  "${whisper_build}/ggml/src/libggml-base.a")
set(KORV_WHISPER_CLI "${whisper_build}/bin/whisper-cli")

# Through the compiler cache with our launcher's settings: a build folder in
# any clone compiles whisper.cpp once per cache, not once per folder.
set(whisper_launcher "")
if(KORV_COMPILER_LAUNCHER)
  set(whisper_launcher -DCMAKE_C_COMPILER_LAUNCHER=${KORV_COMPILER_LAUNCHER}
                       -DCMAKE_CXX_COMPILER_LAUNCHER=${KORV_COMPILER_LAUNCHER})
endif()
# It builds alongside our own files (nothing of ours waits for it but the
# links), so it takes half the cores, at least two.
include(ProcessorCount)
ProcessorCount(whisper_jobs)  # the cores this process may run on
math(EXPR whisper_jobs "${whisper_jobs} / 2")
if(whisper_jobs LESS 2)
  set(whisper_jobs 2)
endif()
# GCC 12 warns falsely inside its own AVX-512 header wherever ggml's kernels
# inline it (the header's "undefined" vectors initialise themselves: about 730
# "may be used uninitialized" and "is used uninitialized" on a machine with
# AVX-512), and at one or two stores of ggml's weight repacking
# ("writing 32 bytes into a region of size 0"). Only whisper.cpp's own
# targets are built without those three warnings.
set(whisper_flags "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(whisper_quiet "-Wno-maybe-uninitialized -Wno-uninitialized -Wno-stringop-overflow")
  set(whisper_flags "-DCMAKE_C_FLAGS=${whisper_quiet}" "-DCMAKE_CXX_FLAGS=${whisper_quiet}")
endif()
ExternalProject_Add(whisper_cpp
  SOURCE_DIR "${KORV_WHISPER_DIR}"
  BINARY_DIR "${whisper_build}"
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    ${whisper_launcher}
    ${whisper_flags}
    -DGGML_CCACHE=OFF
    -DBUILD_SHARED_LIBS=OFF
    -DWHISPER_BUILD_TESTS=OFF
    -DWHISPER_BUILD_EXAMPLES=ON
    -DWHISPER_BUILD_SERVER=OFF
    -DWHISPER_SDL2=OFF
    -DWHISPER_CURL=OFF
    # ggml's own thread pool waits politely; OpenMP's spinning workers slow a
    # busy machine down by an order of magnitude.
    -DGGML_OPENMP=OFF
  BUILD_COMMAND ${CMAKE_COMMAND} --build "${whisper_build}" -j${whisper_jobs} --target whisper whisper-cli
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${whisper_libs} "${KORV_WHISPER_CLI}"
  UPDATE_DISCONNECTED ON)

# Only the files that include whisper.h get its include folders (korv_core's
# own compile flags stay unchanged, so the compiler cache keeps serving every
# other file); the libraries are linked into whatever links korv_core.
set(KORV_WHISPER_INCLUDE_DIRS "${KORV_WHISPER_DIR}/include" "${KORV_WHISPER_DIR}/ggml/include")
set(KORV_WHISPER_LIBRARIES ${whisper_libs})
