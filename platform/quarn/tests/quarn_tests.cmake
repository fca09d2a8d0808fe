# libquarn's tests: the C interface over real database files in a temporary
# folder (SQLite linked directly only to hold locks and write damaged files),
# the presence check against a file the test controls, and the export list.
include(GoogleTest)

add_executable(quarn_tests tests/quarn_fixture.cpp tests/bind_test.cpp tests/items_test.cpp
  tests/concurrency_test.cpp)
target_include_directories(quarn_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../plok)
target_link_libraries(quarn_tests PRIVATE quarn quarn_presence PkgConfig::SQLITE3 GTest::gtest_main)
target_compile_options(quarn_tests PRIVATE ${IXO_WARNINGS})
gtest_discover_tests(quarn_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The check compiled against a file the test creates and removes.
set(QUARN_PRESENCE_FIXTURE ${CMAKE_CURRENT_BINARY_DIR}/presence_fixture/libquarn.so)
add_executable(quarn_presence_tests tests/presence_test.cpp quarn_presence.cpp)
target_include_directories(quarn_presence_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/../plok)
target_compile_definitions(quarn_presence_tests PRIVATE "QUARN_LIBRARY_PATH=\"${QUARN_PRESENCE_FIXTURE}\"")
target_link_libraries(quarn_presence_tests PRIVATE GTest::gtest_main)
target_compile_options(quarn_presence_tests PRIVATE ${IXO_WARNINGS})
gtest_discover_tests(quarn_presence_tests DISCOVERY_TIMEOUT 60)

add_test(NAME quarn_exports_exactly_its_interface
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:quarn>
          ${CMAKE_CURRENT_SOURCE_DIR}/quarn_exports.txt)
