# nlohmann/json for the cross build. It is header-only, but its headers live in the host's /usr/include,
# which must never reach a cross compile (the glibc headers there would shadow mingw's). So the target
# exposes a folder of the build tree that holds nothing but a link to /usr/include/nlohmann.
if(NOT TARGET nlohmann_json::nlohmann_json)
  set(nlohmann_json_headers "${CMAKE_BINARY_DIR}/_deps/nlohmann_json/include")
  if(NOT EXISTS "${nlohmann_json_headers}/nlohmann/json.hpp")
    file(MAKE_DIRECTORY "${nlohmann_json_headers}")
    file(CREATE_LINK /usr/include/nlohmann "${nlohmann_json_headers}/nlohmann" COPY_ON_ERROR SYMBOLIC)
  endif()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_json_headers}"
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${nlohmann_json_headers}")
endif()
