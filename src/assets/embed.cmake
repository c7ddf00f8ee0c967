# cmake -DIN=<file> -DOUT=<file.cpp> -DFUNC=<name> -P embed.cmake
# Writes a C++ file defining `std::string_view tarnlink::assets::<FUNC>()` that returns the bytes of IN.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
# 32 bytes to a line (CMake's regular expressions have no {n} counts, so the pattern is spelled out).
string(REPEAT "[0-9a-f]" 64 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include \"assets/assets.hpp\"\n\nnamespace tarnlink::assets {\nnamespace {\nconst char k${FUNC}[] = {\n${body}'\\0'};\n}\nstd::string_view ${FUNC}() { return {k${FUNC}, ${size}}; }\n}  // namespace tarnlink::assets\n")
file(RENAME "${OUT}.tmp" "${OUT}")
