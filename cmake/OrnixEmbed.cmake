# Embedding files into executables at build time.

# ornix_embed_web_build(<target> DIR <dir> SYMBOL <c-symbol>)
# A static library defining `fw::EmbeddedTable <symbol>()` over <dir>.
function(ornix_embed_web_build target)
  cmake_parse_arguments(ARG "" "DIR;SYMBOL;DEPENDS" "" ${ARGN})
  set(prefix "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  add_custom_command(
    OUTPUT "${prefix}.cc" "${prefix}.S" "${prefix}.bin"
    COMMAND embed_assets "${ARG_DIR}" "${prefix}" "${ARG_SYMBOL}"
    DEPENDS embed_assets ${ARG_DEPENDS}
    DEPFILE "${prefix}.d"
    COMMENT "Embedding web build ${ARG_DIR}"
    VERBATIM)
  add_library(${target} STATIC "${prefix}.cc" "${prefix}.S")
  set_source_files_properties("${prefix}.S" PROPERTIES OBJECT_DEPENDS "${prefix}.bin")
  target_link_libraries(${target} PUBLIC ornix_framework_base)
endfunction()

# ornix_embed_text(<out-var> FILE <file> FUNCTION <qualified-name>)
# Generates a source defining `std::string_view <qualified-name>()` that
# returns the file's bytes; appends the source to <out-var>.
function(ornix_embed_text out_var)
  cmake_parse_arguments(ARG "" "FILE;FUNCTION" "" ${ARGN})
  get_filename_component(name "${ARG_FILE}" NAME_WE)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${name}.cc")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${ARG_FILE} -DOUTPUT=${out} -DFUNCTION=${ARG_FUNCTION}
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS "${ARG_FILE}" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${out_var} ${${out_var}} "${out}" PARENT_SCOPE)
endfunction()
