# Writes a C++ source that holds one file's bytes as `const std::string_view vq::resources::NAME`.
# Run as: cmake -DINPUT=file -DOUTPUT=file.cpp -DNAME=identifier -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
get_filename_component(source_name "${INPUT}" NAME)
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}.new" "// Generated from ${source_name}; do not edit.
#include <string_view>

namespace vq::resources {
namespace {
constexpr char kData[${size} + 1] = {
    ${bytes}'\\0'};
}  // namespace
extern const std::string_view ${NAME};
const std::string_view ${NAME}(kData, ${size});
}  // namespace vq::resources
")
# Only a changed text touches the output, so an unchanged resource compiles nothing again.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
