# kelvra_embed(<target> NAMESPACE <ns> FUNCTION <name> FILE <path>)
# Builds the bytes of FILE into <target> as std::string_view <ns>::<name>(), regenerated
# whenever the file changes.
function(kelvra_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION;FILE" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_FUNCTION}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_FILE} -DOUTPUT=${out} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${E_FILE} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${E_FILE}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
