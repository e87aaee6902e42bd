# Renders the full program's overview help into a C++ include for the quick front program.
#   cmake -DPROGRAM=<tavrel-core> -DSCRATCH=<empty directory used as HOME> -DOUT=<file> -P render_help.cmake
# The output is rewritten only when the text changed, so the front is not rebuilt for nothing.
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=TAVREL_AUTH_TOKEN HOME=${SCRATCH} ${PROGRAM} --help
  OUTPUT_VARIABLE text
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${status})")
endif()
string(FIND "${text}" ")tavrel_help\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the help text contains the raw-string delimiter")
endif()
file(WRITE ${OUT}.new "constexpr std::string_view OVERVIEW_HELP = R\"tavrel_help(${text})tavrel_help\";\n")
configure_file(${OUT}.new ${OUT} COPYONLY)
file(REMOVE ${OUT}.new)
