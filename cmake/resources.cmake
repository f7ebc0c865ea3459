# Embedded program resources: files linked into the core with .incbin and found by name at run time.
#   velnor_add_resource(<name> <file> [DEPENDS <target>])  — name as the code asks for it, e.g. "fonts/LiberationSans-Regular.ttf"
set_property(GLOBAL PROPERTY VELNOR_RESOURCE_NAMES "")
set_property(GLOBAL PROPERTY VELNOR_RESOURCE_FILES "")
set_property(GLOBAL PROPERTY VELNOR_RESOURCE_DEPENDS "")

function(velnor_add_resource name file)
  cmake_parse_arguments(R "" "" "DEPENDS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY VELNOR_RESOURCE_NAMES "${name}")
  set_property(GLOBAL APPEND PROPERTY VELNOR_RESOURCE_FILES "${file}")
  if(R_DEPENDS)
    set_property(GLOBAL APPEND PROPERTY VELNOR_RESOURCE_DEPENDS ${R_DEPENDS})
  endif()
endfunction()

function(velnor_finish_resources target)
  get_property(names GLOBAL PROPERTY VELNOR_RESOURCE_NAMES)
  get_property(files GLOBAL PROPERTY VELNOR_RESOURCE_FILES)
  get_property(deps GLOBAL PROPERTY VELNOR_RESOURCE_DEPENDS)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(asm "    .section .rodata\n")
  set(table "")
  set(decls "")
  set(i 0)
  list(LENGTH names count)
  foreach(name ${names})
    list(GET files ${i} file)
    string(APPEND asm "    .balign 16\n    .global velnor_res_${i}_begin\nvelnor_res_${i}_begin:\n    .incbin \"${file}\"\n    .global velnor_res_${i}_end\nvelnor_res_${i}_end:\n")
    string(APPEND decls "extern const unsigned char velnor_res_${i}_begin[];\nextern const unsigned char velnor_res_${i}_end[];\n")
    string(APPEND table "    {\"${name}\", velnor_res_${i}_begin, velnor_res_${i}_end},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  file(WRITE ${gen}/resources_data.S.in "${asm}")
  configure_file(${gen}/resources_data.S.in ${gen}/resources_data.S COPYONLY)
  file(WRITE ${gen}/resources_table.cpp.in
"// Generated: table of embedded resources.
#include \"util/resources.hpp\"
extern \"C\" {
${decls}}
namespace velnor::resources::detail {
const Entry entries[] = {
${table}    {nullptr, nullptr, nullptr}
};
}
")
  configure_file(${gen}/resources_table.cpp.in ${gen}/resources_table.cpp COPYONLY)
  set_source_files_properties(${gen}/resources_data.S PROPERTIES OBJECT_DEPENDS "${files}")
  target_sources(${target} PRIVATE ${gen}/resources_data.S ${gen}/resources_table.cpp)
  if(deps)
    add_dependencies(${target} ${deps})
  endif()
endfunction()
