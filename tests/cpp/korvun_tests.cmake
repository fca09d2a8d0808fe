# libkorvun's tests. The unit tests are their own program, on the library's
# objects rather than the engine's, with the same allocation wrappers as the
# engine tests; then the shared library's symbol table, and an outside C
# program built against the installed library with pkg-config alone.
file(GLOB KORVUN_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/korvun_*_test.cpp)
add_executable(korvun_tests ${KORVUN_TEST_SOURCES} test_messages.cpp alloc_failure.cpp)
target_include_directories(korvun_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(korvun_tests PRIVATE korvun_static GTest::gtest_main)
target_link_options(korvun_tests PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc -Wl,--wrap=realloc)
target_compile_options(korvun_tests PRIVATE ${IXO_WARNINGS})
gtest_discover_tests(korvun_tests DISCOVERY_TIMEOUT 60)

set(KORVUN_CONSUMER_DIR ${PROJECT_SOURCE_DIR}/tests/korvun_consumer)
add_test(NAME korvun_exports_exactly_its_interface
  COMMAND bash ${KORVUN_CONSUMER_DIR}/check_exports.sh $<TARGET_FILE:korvun>
          ${KORVUN_CONSUMER_DIR}/expected_exports.txt)
# An instrumented library needs an instrumented program.
set(KORVUN_CONSUMER_FLAGS "")
if(IXO_SANITIZE)
  set(KORVUN_CONSUMER_FLAGS -fsanitize=address,undefined)
endif()
add_test(NAME korvun_installed_library_serves_a_c_program
  COMMAND bash ${KORVUN_CONSUMER_DIR}/run_consumer.sh ${CMAKE_BINARY_DIR} ${KORVUN_CONSUMER_FLAGS})
