# yaml-cpp, for the run log of `main` and the tests that read it back: target `yaml-cpp`.
# Debian's headers package holds one architecture at a time, so the arm64 cross build takes the
# host's headers (the same on every architecture, seen through a folder of their own so that no
# other host header comes along) and links the target's shared library (libyaml-cpp0.7:arm64).
find_package(yaml-cpp QUIET)
if(NOT yaml-cpp_FOUND AND CMAKE_CROSSCOMPILING AND EXISTS /usr/include/yaml-cpp/yaml.h)
  find_library(VK_CROSS_YAML_CPP NAMES yaml-cpp libyaml-cpp.so.0.7)
  if(VK_CROSS_YAML_CPP)
    set(vk_yaml_include ${CMAKE_BINARY_DIR}/cross-include)
    file(MAKE_DIRECTORY ${vk_yaml_include})
    file(CREATE_LINK /usr/include/yaml-cpp ${vk_yaml_include}/yaml-cpp SYMBOLIC)
    add_library(yaml-cpp SHARED IMPORTED)
    set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${VK_CROSS_YAML_CPP}
                                              INTERFACE_INCLUDE_DIRECTORIES ${vk_yaml_include})
    set(yaml-cpp_FOUND TRUE)
  endif()
endif()
if(NOT yaml-cpp_FOUND)
  message(FATAL_ERROR "yaml-cpp not found: scripts/setup.sh installs it (libyaml-cpp-dev)")
endif()
