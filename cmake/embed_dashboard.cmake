# Writes the table of the built dashboard's files as C++ source:
#   cmake -DDIST=<web/dist> -DOUT=<generated .cpp> -P embed_dashboard.cmake
# An empty DIST (or one that does not exist) gives an empty table, for which the
# agent falls back to its folder on disk. The output is rewritten only when its
# content changes, so an unchanged dashboard does not rebuild the agent.
cmake_minimum_required(VERSION 3.21)
if(NOT OUT)
  message(FATAL_ERROR "embed_dashboard: OUT is required")
endif()

set(files "")
if(DIST)
  get_filename_component(DIST "${DIST}" ABSOLUTE)
endif()
if(DIST AND IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
  list(SORT files)
endif()

set(src "// Generated from the built dashboard by cmake/embed_dashboard.cmake. Do not edit.\n")
string(APPEND src "#include \"admin/dashboard_files.h\"\n\nnamespace livanto::admin {\nnamespace {\n")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIST}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    # A zero-length array is not C++: empty files get one byte of storage, size 0.
    set(hex "00")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the one long line into lines of 24 bytes.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  string(APPEND src "// ${rel}\nconst unsigned char f${i}[] = {\n${bytes}\n};\n")
  string(APPEND entries "    {\"${rel}\", f${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()

if(i EQUAL 0)
  string(APPEND src "}  // namespace\n\nstd::span<const EmbeddedFile> embeddedDashboardFiles() { return {}; }\n")
else()
  string(APPEND src "const EmbeddedFile kFiles[] = {\n${entries}};\n}  // namespace\n\n")
  string(APPEND src "std::span<const EmbeddedFile> embeddedDashboardFiles() { return kFiles; }\n")
endif()
string(APPEND src "\n}  // namespace livanto::admin\n")

file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
