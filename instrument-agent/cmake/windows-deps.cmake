# Windows (mingw-w64 cross build): system libraries, the compiled-in
# third-party code, and the header-only libraries of the build machine. The
# build machine's /usr/include is never put on the include path: only the
# header-only libraries are exposed, through a private folder.
find_package(Threads REQUIRED)

set(VI_THIRD_PARTY_DIR "${CMAKE_CURRENT_SOURCE_DIR}/../build/third_party"
    CACHE PATH "Folder of the fetched third-party sources (scripts/fetch-windows-deps)")
# Configuring only reads them: fetching writes outside the build folder (apt's
# source entries), so it is the scripts' job, done before.
foreach(file sqlite/sqlite3.c utf8proc/utf8proc.c httplib/httplib.h)
  if(NOT EXISTS "${VI_THIRD_PARTY_DIR}/${file}")
    message(FATAL_ERROR "${VI_THIRD_PARTY_DIR}/${file} is missing: run scripts/fetch-windows-deps "
                        "${VI_THIRD_PARTY_DIR} first (scripts/test does)")
  endif()
endforeach()

# --- header-only libraries of the build machine ---------------------------------
set(VI_HEADER_ONLY_DIR "${CMAKE_BINARY_DIR}/header-only")
foreach(dir nlohmann CLI fmt)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/install-deps")
  endif()
  file(COPY "/usr/include/${dir}" DESTINATION "${VI_HEADER_ONLY_DIR}")
endforeach()

# --- SQLite amalgamation ----------------------------------------------------------
# -O2 whatever the build type: at higher levels this one file dominates the build.
add_library(vi_sqlite STATIC "${VI_THIRD_PARTY_DIR}/sqlite/sqlite3.c")
target_include_directories(vi_sqlite SYSTEM PUBLIC "${VI_THIRD_PARTY_DIR}/sqlite")
target_compile_definitions(vi_sqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(vi_sqlite PRIVATE -O2 -g0 -w)

# --- utf8proc -------------------------------------------------------------------
add_library(vi_utf8proc STATIC "${VI_THIRD_PARTY_DIR}/utf8proc/utf8proc.c")
target_include_directories(vi_utf8proc SYSTEM PUBLIC "${VI_THIRD_PARTY_DIR}/utf8proc")
target_compile_definitions(vi_utf8proc PUBLIC UTF8PROC_STATIC)
target_compile_options(vi_utf8proc PRIVATE -O2 -w)

add_library(vi_deps INTERFACE)
target_include_directories(vi_deps SYSTEM INTERFACE "${VI_HEADER_ONLY_DIR}")
target_compile_definitions(vi_deps INTERFACE FMT_HEADER_ONLY)
target_link_libraries(vi_deps INTERFACE vi_sqlite vi_utf8proc winhttp bcrypt crypt32 ws2_32 advapi32 shell32 ntdll
                                        Threads::Threads)

# --- tests: GoogleTest from source, cpp-httplib as one header --------------------
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

add_library(vi_test_deps INTERFACE)
target_include_directories(vi_test_deps SYSTEM INTERFACE "${VI_THIRD_PARTY_DIR}/httplib")
target_link_libraries(vi_test_deps INTERFACE GTest::gmock)
