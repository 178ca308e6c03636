# Renders the man page as plain text with Windows line ends:
#   cmake -DGROFF=... -DMAN_PAGE=... -DTEXT=... -P render-manual.cmake
# -Tascii with grotty's -c -b -o -u gives letters only: no escape sequences,
# no overstriking for bold or underline. Any groff warning fails the build.
execute_process(
  COMMAND ${GROFF} -man -ww -Tascii -P-c -P-b -P-o -P-u ${MAN_PAGE}
  OUTPUT_VARIABLE text
  ERROR_VARIABLE warnings
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff failed on ${MAN_PAGE} (${result}):\n${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${TEXT} "${text}")
