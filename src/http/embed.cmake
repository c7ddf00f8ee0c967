# cmake -DIN=<file> -DOUT=<file.cpp> -DFUNC=<name> -P embed.cmake
# Writes a C++ file defining `std::string_view tarnlink::http::<FUNC>()` that returns the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" body "${body}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include \"http/assets.hpp\"\n\nnamespace tarnlink::http {\nnamespace {\nconst char k${FUNC}[] = {\n${body}'\\0'};\n}\nstd::string_view ${FUNC}() { return {k${FUNC}, ${size}}; }\n}  // namespace tarnlink::http\n")
file(RENAME "${OUT}.tmp" "${OUT}")
