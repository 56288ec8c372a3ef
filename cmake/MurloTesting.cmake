# murlo_add_test(NAME SOURCES ... LIBS ... LABELS ... [SUITES ...])
# One GoogleTest executable registered with ctest under the given labels
# (unit, engine, audio, desktop, hub, slow), so any group runs alone with -L.
# With SUITES, each named GoogleTest suite is a ctest of its own, NAME.SUITE, in a process of its
# own: for choices a library makes once per process.
find_package(GTest REQUIRED)

function(murlo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;SUITES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  set(tests)
  if(T_SUITES)
    foreach(suite IN LISTS T_SUITES)
      add_test(NAME ${name}.${suite} COMMAND ${name} --gtest_filter=${suite}.*)
      list(APPEND tests ${name}.${suite})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
