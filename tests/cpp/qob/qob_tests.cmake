# The record codec's and the record schemas' tests, included from
# schemas/CMakeLists.txt (the top level enables testing only after adding that
# folder). The unit tests run on the static codec with the compiled-in
# descriptors; the schema libraries are loaded with dlopen as the codec loads
# them; the exports tests compare each shared library's dynamic symbols with
# its list. All of it is built by default, so the sanitizer build runs it.
enable_testing()
include(GoogleTest)

# The JSON parsing test builds its own tree type of the JSON library.
find_package(nlohmann_json 3 REQUIRED)

file(GLOB QOB_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(qob_tests ${QOB_TEST_SOURCES} ${CMAKE_CURRENT_LIST_DIR}/sample_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ping_records.cpp)
target_include_directories(qob_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qob_tests PRIVATE qob_static ixo_record_descriptors nlohmann_json::nlohmann_json GTest::gtest_main
  ${CMAKE_DL_LIBS})
target_compile_options(qob_tests PRIVATE ${IXO_WARNINGS})
target_compile_definitions(qob_tests PRIVATE
  "IXO_OUTPUT_SCHEMA_LIBRARY=\"$<TARGET_FILE:ixo_output_qob_descr>\""
  "PING_SCHEMA_LIBRARY=\"$<TARGET_FILE:ping_qob_descr>\"")
add_dependencies(qob_tests ixo_output_qob_descr ping_qob_descr)
gtest_discover_tests(qob_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

foreach(library qob ixo_output_qob_descr ping_qob_descr)
  add_test(NAME ${library}_exports_exactly_its_interface
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:${library}>
            ${CMAKE_CURRENT_LIST_DIR}/${library}_exports.txt)
endforeach()
