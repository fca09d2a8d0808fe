# plok's tests: the module-record checks on the objects themselves, then the
# shared library as programs see it (texts, generic text per thread, and the
# PLOK_TABLES setting over fixture tables, each in a fresh child process
# since the setting is read once per process), then its export list.
include(GoogleTest)

add_executable(plok_unit_tests tests/module_check_test.cpp $<TARGET_OBJECTS:plok_objects> default_tables.cpp)
target_include_directories(plok_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(plok_unit_tests PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
target_compile_options(plok_unit_tests PRIVATE ${IXO_WARNINGS})
gtest_discover_tests(plok_unit_tests DISCOVERY_TIMEOUT 60)

# Fixture tables for module 4242: a valid one, a second valid one with other
# texts, and one whose codes are out of order.
set(PLOK_FIXTURE_DIR ${CMAKE_CURRENT_BINARY_DIR}/fixtures)
foreach(fixture first second unsorted)
  add_library(plok_fixture_${fixture} SHARED tests/fixture_table.c)
  target_include_directories(plok_fixture_${fixture} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(plok_fixture_${fixture} PRIVATE PLOK_FIXTURE_${fixture})
  set_target_properties(plok_fixture_${fixture} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${PLOK_FIXTURE_DIR}
    C_VISIBILITY_PRESET default)
endforeach()

add_executable(plok_tests tests/strerror_test.cpp tests/tables_setting_test.cpp)
target_link_libraries(plok_tests PRIVATE plok GTest::gtest_main)
target_compile_options(plok_tests PRIVATE ${IXO_WARNINGS})
target_compile_definitions(plok_tests PRIVATE "PLOK_FIXTURE_DIR=\"${PLOK_FIXTURE_DIR}\""
  "PLOK_GARBAGE_FILE=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/fixture_table.c\""
  "PLOK_NO_TABLE_LIBRARY=\"$<TARGET_FILE:cext>\""
  "PLOK_IXO_TABLE=\"$<$<TARGET_EXISTS:ixo_errors>:$<TARGET_FILE:ixo_errors>>\"")
add_dependencies(plok_tests plok_fixture_first plok_fixture_second plok_fixture_unsorted cext)
gtest_discover_tests(plok_tests DISCOVERY_TIMEOUT 60)

add_test(NAME plok_exports_exactly_its_interface
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:plok>
          ${CMAKE_CURRENT_SOURCE_DIR}/plok_exports.txt)
if(TARGET plok_installed)
  add_test(NAME plok_installed_exports_exactly_its_interface
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:plok_installed>
            ${CMAKE_CURRENT_SOURCE_DIR}/plok_exports.txt)
endif()
