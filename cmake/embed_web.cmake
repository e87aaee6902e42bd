# Writes a C++ source holding the browser chat page's files (web/) as byte arrays, so that the
# program serves them without any file beside it. Run at build time:
#   cmake -DWEB_DIR=... -DOUTPUT=... -DFILES="index.html;app.js;..." -P embed_web.cmake
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${WEB_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the array into lines of 16 bytes so the generated file stays readable by tools.
  string(REPEAT "'[^']*'," 16 sixteen)
  string(REGEX REPLACE "(${sixteen})" "\\1\n  " bytes "${bytes}")
  string(APPEND body "const char file_${index}[] = {\n  ${bytes}'\\0'};\n")
  string(APPEND table "    {\"/${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
"// Generated from web/ by cmake/embed_web.cmake; edit the files there.\n"
"#include \"tavrel/channels/web/chat_page.hpp\"\n\n"
"namespace tavrel::channels::web {\nnamespace {\n${body}\nconst PageFile files[] = {\n${table}};\n}  // namespace\n\n"
"std::span<const PageFile> chat_page_files() { return files; }\n\n}  // namespace tavrel::channels::web\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
