# korv_embed_assets(<target> <folder>): a static library holding every file of
# <folder>, compressed, behind korv::assets::embedded_assets().
add_executable(korv_embed_tool "${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp")
target_link_libraries(korv_embed_tool PRIVATE ZLIB::ZLIB)
set_target_properties(korv_embed_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tools")

function(korv_embed_assets target folder)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${folder}/*")
  set(output "${CMAKE_BINARY_DIR}/generated/${target}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/generated"
    COMMAND korv_embed_tool "${folder}" "${output}" korv_embedded_assets_table
    DEPENDS korv_embed_tool ${inputs}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src")
endfunction()

korv_embed_assets(korv_frontend_assets "${KORV_FRONTEND_DIR}")
