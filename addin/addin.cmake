# tarvelon_addin: the add-in's errors and its XML documents. Defined here rather
# than in a subfolder so that every source of the add-in can be listed in one place.
add_library(tarvelon_addin STATIC
  errors/addin_exception.cpp
  xml/base64.cpp
  xml/input_documents.cpp
  xml/output_documents.cpp
)
quenor_unity_library(tarvelon_addin)
target_include_directories(tarvelon_addin PUBLIC "${PROJECT_SOURCE_DIR}")
target_link_libraries(tarvelon_addin PUBLIC quenor quenor_tinyxml2 quenor_spdlog quenor_boost PRIVATE quenor_options)
