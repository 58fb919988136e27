# Runs each MariaDB suite (SUITES, separated by "|") with the test server's
# address removed from the environment and LIVANTO_TEST_REQUIRE_DB=1, and fails
# unless every one of them fails for want of the server.
#   cmake -DSUITES=a|b|c -P check_db_required.cmake
string(REPLACE "|" ";" suites "${SUITES}")
if(NOT suites)
  message(FATAL_ERROR "no MariaDB suites given")
endif()
foreach(v HOST PORT USER PASSWORD SOCKET)
  unset(ENV{LIVANTO_TEST_MYSQL_${v}})
endforeach()
set(ENV{LIVANTO_TEST_REQUIRE_DB} 1)
set(passed "")
foreach(exe ${suites})
  execute_process(COMMAND ${exe} --gtest_fail_fast --gtest_brief=1
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 300)
  if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "MariaDB required \\(LIVANTO_TEST_REQUIRE_DB=1\\)")
    get_filename_component(name ${exe} NAME)
    list(APPEND passed "${name} (exit ${rc})")
  endif()
endforeach()
if(passed)
  string(REPLACE ";" "\n  " passed "${passed}")
  message(FATAL_ERROR "suites that did not fail for want of MariaDB:\n  ${passed}")
endif()
list(LENGTH suites n)
message(STATUS "${n} MariaDB suites fail without their server")
