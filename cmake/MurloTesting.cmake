# murlo_add_test(NAME SOURCES ... LIBS ... LABELS ...)
# One GoogleTest executable registered with ctest under the given labels
# (unit, engine, audio, desktop, hub, slow), so any group runs alone with -L.
find_package(GTest REQUIRED)

function(murlo_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
