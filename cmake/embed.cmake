# Writes OUT, a C++ source defining `extern const char NAME[]` (kSchemaSql
# unless NAME is given) with the bytes of IN, so a binary carries the file and
# needs no source tree.
if(NOT NAME)
  set(NAME kSchemaSql)
endif()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "(..)" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}.\nextern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}'\\0'};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
