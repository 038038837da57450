# Turns a text file into a C++ source defining `const std::string_view <symbol>`.
# Usage from a build rule: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=ns::name -P embed_text.cmake
file(READ "${INPUT}" _content HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_content}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${SYMBOL}")
set(_namespace "${CMAKE_MATCH_1}")
set(_name "${CMAKE_MATCH_2}")
file(WRITE "${OUTPUT}" "#include <string_view>\nnamespace ${_namespace} {\nnamespace {\nconstexpr char kBytes[] = {${_bytes}};\n}\nextern const std::string_view ${_name};\nconst std::string_view ${_name}(kBytes, sizeof(kBytes));\n}\n")
