# Precompiled headers: what nearly every file of a target includes and costs
# most to parse (nlohmann/json, fmt, GoogleTest, the standard library), built
# once per target family and reused by the targets that share its flags.
# Headers are named with <>, never by absolute path, so the generated header
# reads the same in every clone and the compiler cache keeps serving it.
#
# -fpch-preprocess lets the compiler cache see which precompiled header a
# file used (its launcher sets the sloppiness that makes such files cacheable).
set(KORV_CORE_PCH
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <string> <string_view> <thread> <tuple>
  <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>
  <core/result.hpp> <core/json.hpp>)

# Without precompiled headers (-DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON) the
# command lines stay as they were, and so do their cache entries.
set(korv_pch_flag $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<NOT:$<BOOL:${CMAKE_DISABLE_PRECOMPILE_HEADERS}>>>:-fpch-preprocess>)

# korv_precompile(<target> <header>...)
function(korv_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  target_compile_options(${target} PRIVATE ${korv_pch_flag})
endfunction()

# korv_reuse_precompiled(<target> <from>): <target> compiles with the flags of
# <from> (it links it) and uses <from>'s precompiled header.
function(korv_reuse_precompiled target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
  target_compile_options(${target} PRIVATE ${korv_pch_flag})
endfunction()
