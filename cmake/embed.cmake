# kelvra_embed(<target> NAMESPACE <ns> FUNCTION <name> FILES <path>...)
# Builds the bytes of the files (one line end between two files) into <target> as
# std::string_view <ns>::<name>(), regenerated whenever a file changes.
function(kelvra_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;FUNCTION" "FILES" ${ARGN})
  foreach(file IN LISTS E_FILES)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "file to embed not found: ${file}")
    endif()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${E_FUNCTION}.cpp)
  # "|" keeps the list one argument of the script's command line.
  string(REPLACE ";" "|" inputs "${E_FILES}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUTS=${inputs} -DOUTPUT=${out} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${E_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${E_FUNCTION}" VERBATIM)
  # Compiled on its own: every embedded file names its bytes alike, and it has nothing to
  # share with a unit of the target's sources.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${out})
endfunction()
