# Turns the language table into a C++ source holding its bytes.
file(READ ${IN} HEXDATA HEX)
string(LENGTH "${HEXDATA}" HEXLEN)
math(EXPR BYTES "${HEXLEN} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," BODY "${HEXDATA}")
file(WRITE ${OUT} "// Generated from language.txt; do not edit.\n#include <cstddef>\nextern const unsigned char kLanguageTableData[] = {${BODY} 0x00};\nextern const std::size_t kLanguageTableSize = ${BYTES};\n")
