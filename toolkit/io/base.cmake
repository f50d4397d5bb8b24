# The byte-stream base and the stub (included by toolkit/io/CMakeLists.txt).
target_sources(ostrel PRIVATE ${CMAKE_CURRENT_LIST_DIR}/io_layer.cpp)
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/testing ${CMAKE_CURRENT_BINARY_DIR}/testing)
