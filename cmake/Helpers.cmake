# corvane_add_test(name LABEL label SOURCES ... LIBS ...)
# One GoogleTest executable, registered test by test with CTest.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Sanitizer builds run several times slower: the data-heavy tests (300 MiB round trips) took
  # close to 300 s under TSan on a shared machine.
  if(NOT CORVANE_SANITIZE STREQUAL "")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  add_executable(${name} ${T_SOURCES})
  # Test bodies need no optimisation (the code under test keeps it); this halves their
  # compile time.
  target_compile_options(${name} PRIVATE -O0)
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Cases of one program share its log files, so they run one at a time;
    # different programs still run in parallel.
    # The environment (a list, which does not survive this call) is set in tests/CMakeLists.txt.
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK ${name})
endfunction()
