# kz_add_test(NAME name SOURCES ... LIBS ... [GUI])
# Builds a QtTest executable and registers it with CTest. Every test runs
# offscreen with the project's sanitizer options and a private settings and
# temporary directory.
set(KZ_LSAN_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/tests/lsan.supp)

function(kz_add_test)
  cmake_parse_arguments(T "GUI" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE Qt5::Test Qt5::Core ${T_LIBS})
  if(TARGET kz_testsupport)
    target_link_libraries(${T_NAME} PRIVATE kz_testsupport)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  kz_set_test_environment(${T_NAME} ${T_TIMEOUT})
endfunction()

# kz_set_test_environment(test [timeout]): the time-out (300 s unless given)
# and the environment every test runs in.
function(kz_set_test_environment test)
  set(timeout 300)
  if(ARGV1)
    set(timeout ${ARGV1})
  endif()
  set_tests_properties(${test} PROPERTIES
    TIMEOUT ${timeout}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1;LSAN_OPTIONS=suppressions=${KZ_LSAN_SUPPRESSIONS}:fast_unwind_on_malloc=0:print_suppressions=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;XDG_CONFIG_HOME=${CMAKE_BINARY_DIR}/test-home/${test}/config;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/${test}/data;XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-home/${test}/run;QT_LOGGING_RULES=qt.qpa.*=false")
endfunction()
