# libixo_errors: the detection service's error table, data only, read by
# plok. Included from schemas/CMakeLists.txt. Only ixo_plok_info and
# plok_data leave the library; it needs no other library at run time.
ixo_shared_library(ixo_errors MAP ${CMAKE_CURRENT_LIST_DIR}/libixo_errors.map
  EXPORTS ${CMAKE_CURRENT_LIST_DIR}/libixo_errors_exports.txt COMPONENT platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/libixo_errors.c)
