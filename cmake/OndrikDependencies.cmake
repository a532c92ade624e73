# Finds every dependency once and gives each a target named ondrik::<name>,
# so modules link the same way whatever the package ships (CMake config,
# pkg-config or a bare header).

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(pugixml REQUIRED)
find_package(OpenMP REQUIRED)
find_package(benchmark QUIET)

pkg_check_modules(ONDRIK_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(ONDRIK_MINIZIP REQUIRED IMPORTED_TARGET minizip)
pkg_check_modules(ONDRIK_PQXX REQUIRED IMPORTED_TARGET libpqxx libpq)
pkg_check_modules(ONDRIK_BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(ONDRIK_WEBKIT QUIET IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)

add_library(ondrik::json INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::json INTERFACE nlohmann_json::nlohmann_json)

add_library(ondrik::spdlog INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::spdlog INTERFACE spdlog::spdlog fmt::fmt)

add_library(ondrik::sqlite INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::sqlite INTERFACE SQLite::SQLite3)

add_library(ondrik::openssl INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)

add_library(ondrik::httplib INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::httplib INTERFACE PkgConfig::ONDRIK_HTTPLIB OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

add_library(ondrik::curl INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::curl INTERFACE CURL::libcurl)

add_library(ondrik::minizip INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::minizip INTERFACE PkgConfig::ONDRIK_MINIZIP ZLIB::ZLIB)

add_library(ondrik::zlib INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::zlib INTERFACE ZLIB::ZLIB)

add_library(ondrik::pugixml INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::pugixml INTERFACE pugixml::pugixml)

add_library(ondrik::pqxx INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::pqxx INTERFACE PkgConfig::ONDRIK_PQXX)

add_library(ondrik::brotli INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::brotli INTERFACE PkgConfig::ONDRIK_BROTLI)

# hnswlib is a header-only library without a package file.
find_path(ONDRIK_HNSWLIB_INCLUDE hnswlib/hnswlib.h REQUIRED)
add_library(ondrik::hnswlib INTERFACE IMPORTED GLOBAL)
target_include_directories(ondrik::hnswlib SYSTEM INTERFACE "${ONDRIK_HNSWLIB_INCLUDE}")
# hnswlib 0.6.2's SSE path prefetches the neighbour after the last one, reading
# one id past the end of an upper-level link list. Harmless on real hardware,
# but AddressSanitizer stops at it, so sanitizer builds use the plain C++ path.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  target_compile_definitions(ondrik::hnswlib INTERFACE NO_MANUAL_VECTORIZATION)
endif()

if(ONDRIK_WEBKIT_FOUND)
  add_library(ondrik::webkit INTERFACE IMPORTED GLOBAL)
  target_link_libraries(ondrik::webkit INTERFACE PkgConfig::ONDRIK_WEBKIT)
endif()

# llama.cpp with ggml, built by scripts/build_llama.sh into a cache folder
# outside the clone (static libraries with position-independent code).
if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_ondrik_cache "$ENV{XDG_CACHE_HOME}/ondrik")
else()
  set(_ondrik_cache "$ENV{HOME}/.cache/ondrik")
endif()
set(ONDRIK_LLAMA_PREFIX "${_ondrik_cache}/llama-3.21.1" CACHE PATH
    "Install prefix of the llama.cpp build (scripts/build_llama.sh)")
find_package(llama CONFIG REQUIRED PATHS "${ONDRIK_LLAMA_PREFIX}" NO_DEFAULT_PATH)
add_library(ondrik::llama INTERFACE IMPORTED GLOBAL)
target_link_libraries(ondrik::llama INTERFACE llama OpenMP::OpenMP_CXX Threads::Threads)
set(ONDRIK_LLAMA_VOCAB_DIR "${ONDRIK_LLAMA_PREFIX}/share/vocab" CACHE PATH
    "Vocabulary files shipped with the llama.cpp source")

set(ONDRIK_SOURCE_ROOT "${CMAKE_SOURCE_DIR}")
