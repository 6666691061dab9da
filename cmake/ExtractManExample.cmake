# Writes one example of a man page to a file: the lines between `.\" example-begin: NAME` and
# `.\" example-end`, with the page's escapes undone. The tests build and run what this writes, so
# the code a reader copies from the page is code that compiles and works.
#
#   cmake -DPAGE=packaging/man/ovix.7 -DNAME=upper_client.cpp -DOUTPUT=FILE -P ExtractManExample.cmake
file(READ "${PAGE}" page)
set(begin ".\\\" example-begin: ${NAME}\n")
string(FIND "${page}" "${begin}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no example named ${NAME}")
endif()
string(LENGTH "${begin}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${page}" ${start} -1 rest)
string(FIND "${rest}" ".\\\" example-end\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${PAGE}: the example ${NAME} has no end marker")
endif()
string(SUBSTRING "${rest}" 0 ${end} code)
# The escapes the page uses in code; the backslash last, so that an escaped backslash followed by
# a character that looks like another escape comes out as written.
string(REPLACE "\\&" "" code "${code}")
string(REPLACE "\\(aq" "'" code "${code}")
string(REPLACE "\\-" "-" code "${code}")
string(REPLACE "\\e" "\\" code "${code}")
file(WRITE "${OUTPUT}" "${code}")
