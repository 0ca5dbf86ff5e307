# Writes a C++ source holding the bytes of every file named in MANIFEST (one path per
# line, relative to STATIC_DIR, already sorted). Runs on the build machine with
# `cmake -P`, so cross builds need no target executable.
#
#   cmake -DSTATIC_DIR=... -DMANIFEST=... -DOUTPUT=... -P embed_files.cmake

foreach(var STATIC_DIR MANIFEST OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_files.cmake: ${var} is not set")
  endif()
endforeach()

# 64 bytes of hex per source line keep the generated file readable by tools.
string(REPEAT "[0-9a-f]" 128 line_of_hex)

# A string_view literal of the bytes in `hex`: every byte as \xHH, which cannot merge
# with the next character since that is always another escape or the closing quote.
function(hex_literal hex out)
  string(REGEX REPLACE "(${line_of_hex})" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" hex "${hex}")
  string(REPLACE "\n" "\"\n      \"" hex "${hex}")
  set(${out} "\"${hex}\"" PARENT_SCOPE)
endfunction()

# Read whole: file(STRINGS) would drop the bytes of non-ASCII names.
file(READ "${MANIFEST}" manifest_text)
string(REPLACE "\n" ";" files "${manifest_text}")
# Every path lives in one array, apart from the files' bytes: a lookup's binary search
# then reads a few pages of names instead of one page of every file it passes over.
set(entries "")
set(names_hex "")
set(name_offset 0)
foreach(rel IN LISTS files)
  if(rel STREQUAL "")
    continue()
  endif()
  string(HEX "${rel}" name_hex)
  string(APPEND names_hex "${name_hex}")
  string(LENGTH "${rel}" name_len)

  file(READ "${STATIC_DIR}/${rel}" data_hex HEX)
  hex_literal("${data_hex}" data_lit)
  string(LENGTH "${data_hex}" hex_len)
  math(EXPR size "${hex_len} / 2")

  # A name ending in a backslash would continue the comment onto the next line.
  string(REPLACE "\\" "/" rel_comment "${rel}")
  string(APPEND entries
    "    // ${rel_comment}\n"
    "    {std::string_view(names + ${name_offset}, ${name_len}),\n"
    "     std::string_view(\n      ${data_lit},\n      ${size})},\n")
  math(EXPR name_offset "${name_offset} + ${name_len}")
endforeach()

if(entries STREQUAL "")
  set(body "  return {};\n")
else()
  hex_literal("${names_hex}" names_lit)
  set(body "  static constexpr char names[] =\n      ${names_lit};\n"
           "  static constexpr Asset files[] = {\n${entries}  };\n  return files;\n")
endif()

file(WRITE "${OUTPUT}"
  "// Generated at build time from internal/webui/static by embed_files.cmake; do not edit.\n"
  "#include \"internal/webui/assets.hpp\"\n"
  "\n"
  "namespace ruk::webui::detail {\n"
  "\n"
  "std::span<const Asset> embeddedAssets() {\n"
  "${body}"
  "}\n"
  "\n"
  "}  // namespace ruk::webui::detail\n")
