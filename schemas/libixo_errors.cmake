# libixo_errors: the detection service's error table, data only, read by
# plok. Included from schemas/CMakeLists.txt. Only ixo_plok_info and
# plok_data leave the library; it needs no other library at run time.
include(GNUInstallDirs)

add_library(ixo_errors SHARED ${CMAKE_CURRENT_LIST_DIR}/libixo_errors.c)
target_compile_options(ixo_errors PRIVATE ${IXO_WARNINGS})
ixo_exports_only(ixo_errors ${CMAKE_CURRENT_LIST_DIR}/libixo_errors.map)

if(NOT SKBUILD)
  install(TARGETS ixo_errors LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT platform)
endif()

if(IXO_BUILD_TESTS AND NOT IXO_FUZZ)
  include(GoogleTest)
  add_executable(ixo_errors_tests ${CMAKE_CURRENT_LIST_DIR}/libixo_errors_test.cpp)
  target_link_libraries(ixo_errors_tests PRIVATE GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_options(ixo_errors_tests PRIVATE ${IXO_WARNINGS})
  target_compile_definitions(ixo_errors_tests PRIVATE "IXO_ERRORS_LIBRARY=\"$<TARGET_FILE:ixo_errors>\"")
  add_dependencies(ixo_errors_tests ixo_errors)
  gtest_discover_tests(ixo_errors_tests DISCOVERY_TIMEOUT 60)
  add_test(NAME ixo_errors_exports_exactly_its_interface
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/korvun_consumer/check_exports.sh $<TARGET_FILE:ixo_errors>
            ${CMAKE_CURRENT_LIST_DIR}/libixo_errors_exports.txt)
endif()
