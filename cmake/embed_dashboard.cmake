# Writes the table of the built dashboard's files as C++ source:
#   cmake -DDIST=<web/dist> -DOUT=<generated .cpp> -P embed_dashboard.cmake
# Each file is stored twice: as it is, and compressed with `gzip -9n` (gzip is an
# essential package of Debian, so every build machine has it; -n leaves out the
# name and time, so the same files give the same bytes) when that is smaller;
# beside them its entity tag, the start of its SHA-256. An empty DIST (or one
# that does not exist) gives an empty table, for which the agent falls back to
# its folder on disk. The output is rewritten only when its content changes, so
# an unchanged dashboard does not rebuild the agent.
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

if(files)
  find_program(GZIP gzip)
  if(NOT GZIP)
    message(FATAL_ERROR "embed_dashboard: gzip not found (Debian's gzip package is essential: reinstall it)")
  endif()
  get_filename_component(scratch "${OUT}.gz.tmp" ABSOLUTE)
endif()

# `var` set to the C++ initialiser of the bytes in `hex` (lines of 24 bytes) and
# `var_size` to their count.
function(bytes_of hex var)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    # A zero-length array is not C++: empty files get one byte of storage, size 0.
    set(hex "00")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
  set(${var} "${bytes}" PARENT_SCOPE)
  set(${var}_size ${size} PARENT_SCOPE)
endfunction()

set(src "// Generated from the built dashboard by cmake/embed_dashboard.cmake. Do not edit.\n")
string(APPEND src "#include \"admin/dashboard_files.h\"\n\nnamespace livanto::admin {\nnamespace {\n")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  file(READ "${DIST}/${rel}" hex HEX)
  bytes_of("${hex}" plain)
  file(SHA256 "${DIST}/${rel}" sha)
  string(SUBSTRING "${sha}" 0 20 tag)
  execute_process(COMMAND "${GZIP}" -9n -c "${DIST}/${rel}" OUTPUT_FILE "${scratch}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed_dashboard: gzip failed on ${rel} (${rc})")
  endif()
  file(READ "${scratch}" gzhex HEX)
  file(REMOVE "${scratch}")
  bytes_of("${gzhex}" packed)
  string(APPEND src "// ${rel}\nconst unsigned char f${i}[] = {\n${plain}\n};\n")
  if(packed_size LESS plain_size)
    string(APPEND src "const unsigned char g${i}[] = {\n${packed}\n};\n")
    string(APPEND entries "    {\"${rel}\", f${i}, ${plain_size}, g${i}, ${packed_size}, \"\\\"${tag}\\\"\"},\n")
  else()
    string(APPEND entries "    {\"${rel}\", f${i}, ${plain_size}, nullptr, 0, \"\\\"${tag}\\\"\"},\n")
  endif()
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
