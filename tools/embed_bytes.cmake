# Writes a file's bytes as a C++ array: cmake -DIN=... -DOUT=... -DNAME=... -P embed_bytes.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}. Do not edit.\n#include <cstdint>\n#include <cstddef>\n"
  "namespace brixel::assets {\nextern const std::uint8_t ${NAME}[] = {${body}};\n"
  "extern const std::size_t ${NAME}_size = sizeof ${NAME};\n}\n")
