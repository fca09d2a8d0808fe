# libmirtel's tests: the C interface over buffer files in a temporary folder
# per test (the layout header is read only to damage files on purpose), and
# the export list.
include(GoogleTest)

add_executable(mirtel_tests tests/mirtel_fixture.cpp tests/write_show_test.cpp tests/names_test.cpp
  tests/damaged_test.cpp tests/concurrency_test.cpp tests/space_test.cpp tests/changed_file_test.cpp)
target_include_directories(mirtel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/../plok)
target_link_libraries(mirtel_tests PRIVATE mirtel plok GTest::gtest_main)
target_compile_options(mirtel_tests PRIVATE ${IXO_WARNINGS})
gtest_discover_tests(mirtel_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

add_test(NAME mirtel_exports_exactly_its_interface
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:mirtel>
          ${CMAKE_CURRENT_SOURCE_DIR}/mirtel_exports.txt)
