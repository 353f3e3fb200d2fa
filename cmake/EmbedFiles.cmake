# Assembles files into the program with .incbin, so the build never turns
# megabytes of data into C arrays.
#
#   folvane_embed_files(NAME "key=path" ...)
#
# Writes NAME.S (add it to a target's sources) and NAME.inc to
# ${CMAKE_CURRENT_BINARY_DIR}/generated. NAME.inc declares, in an unnamed
# namespace, `const EmbeddedFile NAME[]`: each file's key and bytes
# ({name, begin, end}) in the order given. A change to a file rebuilds NAME.S.
function(folvane_embed_files name)
  set(asm "\t.section .rodata\n")
  set(decls "")
  set(table "")
  set(deps "")
  set(index 0)
  foreach(entry IN LISTS ARGN)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} key)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${entry}" ${from} -1 file)
    list(APPEND deps "${file}")
    set(symbol "folvane_${name}_${index}")
    string(APPEND asm "\t.balign 16\n\t.global ${symbol}\n${symbol}:\n\t.incbin \"${file}\"\n\t.global ${symbol}_end\n${symbol}_end:\n")
    string(APPEND decls "extern const unsigned char ${symbol}[];\nextern const unsigned char ${symbol}_end[];\n")
    string(APPEND table "    {\"${key}\", ${symbol}, ${symbol}_end},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")
  set(gen "${CMAKE_CURRENT_BINARY_DIR}/generated")
  file(CONFIGURE OUTPUT "${gen}/${name}.S" CONTENT "${asm}")
  file(CONFIGURE OUTPUT "${gen}/${name}.inc" CONTENT "extern \"C\" {\n${decls}}\n\nnamespace {\n\nstruct EmbeddedFile {\n  const char* name;\n  const unsigned char* begin;\n  const unsigned char* end;\n};\n\nconst EmbeddedFile ${name}[] = {\n${table}};\n\n}  // namespace\n")
  set_source_files_properties("${gen}/${name}.S" PROPERTIES OBJECT_DEPENDS "${deps}")
endfunction()
