# Builds the web dashboard into web/dist with the machine's npm:
#   cmake -DNPM=<npm> -DWEB=<web folder> -P web_build.cmake
# The packages come from `npm ci` (scripts/setup); the build does not fetch them.
cmake_minimum_required(VERSION 3.21)
if(NOT EXISTS "${WEB}/node_modules/.package-lock.json")
  message(FATAL_ERROR "web/node_modules is missing or incomplete: run scripts/setup (it runs npm ci), "
                      "or configure with -DLIVANTO_EMBED_DASHBOARD=OFF to build without the dashboard")
endif()
# The build's scripts start `node` by name: the one beside this npm serves them.
get_filename_component(npm_dir "${NPM}" DIRECTORY)
set(ENV{PATH} "${npm_dir}:$ENV{PATH}")
execute_process(COMMAND "${NPM}" run build --silent WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm run build failed (${rc})")
endif()
