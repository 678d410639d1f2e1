# Linux: Debian's development packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)  # sd_notify

add_library(vi_deps INTERFACE)
target_link_libraries(vi_deps INTERFACE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::CURL PkgConfig::SQLITE
                                        PkgConfig::UTF8PROC PkgConfig::SYSTEMD OpenSSL::Crypto Threads::Threads)

# cpp-httplib and CLI11 for the fake server of the tests
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(vi_test_deps INTERFACE)
target_link_libraries(vi_test_deps INTERFACE PkgConfig::HTTPLIB CLI11::CLI11 GTest::gmock)
