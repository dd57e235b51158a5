# Turns a text file into a C++ header holding it as one raw string literal.
file(READ ${INPUT} CONTENT)
set(DELIM "marl_embed")
file(WRITE ${OUTPUT}
  "// Generated from ${INPUT}; do not edit.\n#pragma once\n#include <string_view>\n"
  "inline constexpr std::string_view ${SYMBOL} = R\"${DELIM}(${CONTENT})${DELIM}\";\n")
