# The Windows build (cmake/mingw-w64.cmake): the program in browser mode on the system's own
# libraries, its installer and the unit tests, run under wine by scripts/test-windows. The
# window (WebView2) stays out: docs/windows.md says what it needs.

add_compile_options(-Wall -Wextra)
# Unicode Win32 calls, no min/max macros, Windows 10 APIs.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
  FMT_HEADER_ONLY)
# One self-contained executable: no MinGW runtime DLLs to find beside it under wine or Windows.
# Every thread reserves 32 MB of stack (address space, used only as touched): the standard
# library's regular expressions recurse once per character, and an answer of 16 KB needs some
# 6 MB of the 2 MB that threads get by default.
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--stack,33554432)

find_package(Threads REQUIRED)

# The header-only libraries come from Debian's own packages. Only their folders are exposed, never
# the rest of /usr/include (glibc's headers would shadow MinGW's). From ICU only the UTF-8
# macros of unicode/utf8.h are used, which need no ICU library; from Boost only Beast's
# header-only HTTP parser, for the page server.
set(MIRELUNE_WIN_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${MIRELUNE_WIN_HEADERS})
foreach(dir nlohmann fmt unicode boost)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${MIRELUNE_WIN_HEADERS}/${dir} SYMBOLIC)
endforeach()

# Whole folders, so that a new portable file comes along by itself; out are the Linux twins of
# the seams (named for their library or system), the libjpeg codec, the Linux page server
# (cpp-httplib) and the GTK window.
file(GLOB MIRELUNE_WIN_CORE_SOURCES CONFIGURE_DEPENDS
  src/common/*.cpp src/library/*.cpp src/filing/*.cpp src/platform/*.cpp src/auth/*.cpp
  src/imaging/*.cpp src/analysis/*.cpp src/shell/*.cpp)
list(FILTER MIRELUNE_WIN_CORE_SOURCES EXCLUDE REGEX
  "/src/[^/]+/[^/]*_(posix|secret|openssl|curl|icu|vips)\\.cpp$|/src/imaging/(jpeg_codec|heif_[a-z]+|hevc_plugin)\\.cpp$")
list(FILTER MIRELUNE_WIN_CORE_SOURCES EXCLUDE REGEX "/src/shell/page_server\\.cpp$")
add_library(mirelune_core STATIC ${MIRELUNE_WIN_CORE_SOURCES})
include(cmake/bridge_scripts.cmake)
target_include_directories(mirelune_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src
  ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_include_directories(mirelune_core SYSTEM PUBLIC ${MIRELUNE_WIN_HEADERS})
target_compile_definitions(mirelune_core PUBLIC
  MIRELUNE_VERSION="${PROJECT_VERSION}"
  MIRELUNE_DEFAULT_SUPABASE_URL="${SUPABASE_URL}"
  MIRELUNE_DEFAULT_SUPABASE_ANON_KEY="${SUPABASE_ANON_KEY}"
  MIRELUNE_DEFAULT_RESET_PAGE_URL="${RESET_PAGE_URL}")
target_link_libraries(mirelune_core PUBLIC
  windowscodecs winhttp urlmon ws2_32 bcrypt crypt32 advapi32 shell32 ole32 oleaut32
  Threads::Threads)

# GoogleTest from Debian's source package, built with this toolchain.
set(MIRELUNE_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${MIRELUNE_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "${MIRELUNE_GTEST_SOURCE} is missing: run scripts/setup")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${MIRELUNE_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The unit tests of the modules above, the same files as on Linux, plus the tests of the
# Windows seams themselves.
set(MIRELUNE_WIN_TEST_SOURCES
  tests/unit/analysis_run_test.cpp
  tests/unit/api_account_test.cpp
  tests/unit/api_faults_test.cpp
  tests/unit/api_filing_test.cpp
  tests/unit/api_review_test.cpp
  tests/unit/api_test.cpp
  tests/unit/app_paths_test.cpp
  tests/unit/background_work_test.cpp
  tests/unit/backend_config_test.cpp
  tests/unit/batch_history_test.cpp
  tests/unit/bridge_dispatch_test.cpp
  tests/unit/browser_bridge_test.cpp
  tests/unit/classifier_test.cpp
  tests/unit/crypto_test.cpp
  tests/unit/decode_budget_test.cpp
  tests/unit/event_hub_test.cpp
  tests/unit/exif_reader_test.cpp
  tests/unit/file_moves_test.cpp
  tests/unit/file_system_test.cpp
  tests/unit/fs_util_test.cpp
  tests/unit/head_gate_test.cpp
  tests/unit/image_files_test.cpp
  tests/unit/json_file_test.cpp
  tests/unit/library_test.cpp
  tests/unit/method_table_test.cpp
  tests/unit/move_batch_test.cpp
  tests/unit/move_journal_test.cpp
  tests/unit/naming_test.cpp
  tests/unit/origin_test.cpp
  tests/unit/page_server_hostile_test.cpp
  tests/unit/page_methods_test.cpp
  tests/unit/page_server_test.cpp
  tests/unit/paths_test.cpp
  tests/unit/processed_register_test.cpp
  tests/unit/session_keeper_test.cpp
  tests/unit/single_instance_test.cpp
  tests/unit/taken_names_test.cpp
  tests/unit/text_test.cpp
  tests/unit/upload_prefetch_test.cpp
  tests/windows/credential_store_win_test.cpp
  tests/windows/file_system_win_test.cpp
  tests/windows/http_client_win_test.cpp
  tests/windows/image_preparer_win_test.cpp
)
add_executable(mirelune_windows_tests ${MIRELUNE_WIN_TEST_SOURCES})
target_include_directories(mirelune_windows_tests PRIVATE tests/support)
target_compile_definitions(mirelune_windows_tests PRIVATE
  MIRELUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIRELUNE_BUILD_DIR="${PROJECT_BINARY_DIR}")
target_link_libraries(mirelune_windows_tests PRIVATE mirelune_core gtest gmock gtest_main iphlpapi)

# The naming tests' photos, made here by the Linux tools that wine cannot start; wine shows the
# Linux root as drive Z:.
set(MIRELUNE_NAMING_PHOTOS ${CMAKE_BINARY_DIR}/naming-photos)
add_custom_command(OUTPUT ${MIRELUNE_NAMING_PHOTOS}/dated.jpg
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/make-naming-photos.sh ${MIRELUNE_NAMING_PHOTOS}
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/make-naming-photos.sh VERBATIM)
add_custom_target(mirelune_naming_photos DEPENDS ${MIRELUNE_NAMING_PHOTOS}/dated.jpg)
add_dependencies(mirelune_windows_tests mirelune_naming_photos)
target_compile_definitions(mirelune_windows_tests PRIVATE
  MIRELUNE_NAMING_PHOTOS="Z:${MIRELUNE_NAMING_PHOTOS}")

# The program itself (browser mode: the page in the user's browser) and its installer: the core
# and the Windows shell's own pieces.
set(MIRELUNE_ICON ${CMAKE_CURRENT_SOURCE_DIR}/ui/favicon.ico)
configure_file(data/windows/mirelune.rc ${CMAKE_BINARY_DIR}/mirelune.rc @ONLY)
file(GLOB MIRELUNE_WIN_SHELL_SOURCES CONFIGURE_DEPENDS src/shell/win/*.cpp)
add_executable(mirelune src/main_windows.cpp ${MIRELUNE_WIN_SHELL_SOURCES}
  ${CMAKE_BINARY_DIR}/mirelune.rc)
target_link_libraries(mirelune PRIVATE mirelune_core)
# Beside the program, as on Linux, so that a build folder runs as it is.
add_custom_command(TARGET mirelune POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${CMAKE_CURRENT_SOURCE_DIR}/ui $<TARGET_FILE_DIR:mirelune>/ui)

# The installer, by Debian's makensis from the stripped program (data/windows/installer.nsi).
find_program(MIRELUNE_MAKENSIS makensis)
find_program(MIRELUNE_WIN_STRIP ${MINGW_TRIPLE}-strip)
set(MIRELUNE_INSTALLER ${CMAKE_BINARY_DIR}/Mirelune-${PROJECT_VERSION}-setup.exe)
file(GLOB_RECURSE MIRELUNE_UI_FILES CONFIGURE_DEPENDS ui/*)
add_custom_command(OUTPUT ${MIRELUNE_INSTALLER}
  COMMAND ${MIRELUNE_WIN_STRIP} -o ${CMAKE_BINARY_DIR}/installer-mirelune.exe $<TARGET_FILE:mirelune>
  COMMAND ${MIRELUNE_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION}
    -DPROGRAM=${CMAKE_BINARY_DIR}/installer-mirelune.exe -DUI=${CMAKE_CURRENT_SOURCE_DIR}/ui
    -DLICENSE=${CMAKE_CURRENT_SOURCE_DIR}/LICENSE -DOUTFILE=${MIRELUNE_INSTALLER}
    ${CMAKE_CURRENT_SOURCE_DIR}/data/windows/installer.nsi
  DEPENDS mirelune ${CMAKE_CURRENT_SOURCE_DIR}/data/windows/installer.nsi ${MIRELUNE_UI_FILES}
    ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
  VERBATIM)
add_custom_target(mirelune_installer DEPENDS ${MIRELUNE_INSTALLER})
