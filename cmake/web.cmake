# Web assets of the dashboard, the on-air page and the show page. npm installs
# the pinned packages of web/ (Chart.js, the Inter faces, the Tailwind compiler
# and the browser test driver); the page's
# style sheet is compiled from the classes the page uses; then every served file
# is built into cutledger_core through a generated source that embeds the bytes.
#
# npm runs once per lock file: the installed tree lives in a cache folder keyed
# by the hash of package.json and package-lock.json, shared by every build
# folder (plain, sanitizers, fuzz), so a second configure or build does no
# network work and takes no time.

# --- Build-time step, run as `cmake -P web.cmake` by the rule below ----------
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${WEB_SRC}/package.json" package_json)
  file(READ "${WEB_SRC}/package-lock.json" package_lock)
  string(SHA256 key "${package_json}${package_lock}")
  string(SUBSTRING "${key}" 0 16 key)
  set(cache "${WEB_CACHE}/npm-${key}")

  file(MAKE_DIRECTORY "${WEB_CACHE}")
  file(LOCK "${cache}.lock" TIMEOUT 900)
  if(NOT EXISTS "${cache}/.complete")
    file(REMOVE_RECURSE "${cache}")
    file(MAKE_DIRECTORY "${cache}")
    file(COPY "${WEB_SRC}/package.json" "${WEB_SRC}/package-lock.json" DESTINATION "${cache}")
    message(STATUS "web: npm ci into ${cache}")
    execute_process(
      COMMAND npm ci --no-audit --no-fund --prefer-offline --loglevel=error
      WORKING_DIRECTORY "${cache}"
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      file(LOCK "${cache}.lock" RELEASE)
      message(FATAL_ERROR "web: npm ci failed (${rc}); the dashboard's assets come from the npm registry")
    endif()
    file(TOUCH "${cache}/.complete")
  endif()
  file(LOCK "${cache}.lock" RELEASE)

  # The build folder sees the shared tree through a link and keeps its own
  # copies of the served files under the names they are served as.
  set(modules "${cache}/node_modules")
  file(REMOVE "${WEB_OUT}/node_modules")
  file(CREATE_LINK "${modules}" "${WEB_OUT}/node_modules" SYMBOLIC)
  set(inter "${modules}/@expo-google-fonts/inter")
  foreach(pair
      "chart.js/dist/chart.umd.js|js/chart.umd.min.js"
      "@expo-google-fonts/inter/400Regular/Inter_400Regular.ttf|fonts/Inter-Regular.ttf"
      "@expo-google-fonts/inter/600SemiBold/Inter_600SemiBold.ttf|fonts/Inter-SemiBold.ttf"
      "@expo-google-fonts/inter/700Bold/Inter_700Bold.ttf|fonts/Inter-Bold.ttf"
      "@expo-google-fonts/inter/900Black/Inter_900Black.ttf|fonts/Inter-Black.ttf")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(COPY_FILE "${modules}/${from}" "${WEB_OUT}/static/${to}" ONLY_IF_DIFFERENT)
  endforeach()
  file(TOUCH "${WEB_OUT}/npm.stamp")
  return()
endif()

# --- Configure time -----------------------------------------------------------
find_program(CUTLEDGER_NPM npm REQUIRED)
find_program(CUTLEDGER_NODE node REQUIRED)
if(DEFINED ENV{XDG_CACHE_HOME})
  set(web_cache_default "$ENV{XDG_CACHE_HOME}/cutledger/web")
elseif(DEFINED ENV{HOME})
  set(web_cache_default "$ENV{HOME}/.cache/cutledger/web")
else()
  set(web_cache_default "${CMAKE_BINARY_DIR}/web/cache")
endif()
set(CUTLEDGER_WEB_CACHE "${web_cache_default}" CACHE PATH "npm trees of the web assets, one per lock file")

set(web_src "${CMAKE_SOURCE_DIR}/web")
set(web_out "${CMAKE_BINARY_DIR}/web")
file(MAKE_DIRECTORY "${web_out}/static/js" "${web_out}/static/fonts" "${web_out}/static/css")

set(web_npm_files
  "${web_out}/static/js/chart.umd.min.js"
  "${web_out}/static/fonts/Inter-Regular.ttf"
  "${web_out}/static/fonts/Inter-SemiBold.ttf"
  "${web_out}/static/fonts/Inter-Bold.ttf"
  "${web_out}/static/fonts/Inter-Black.ttf")
add_custom_command(
  OUTPUT "${web_out}/npm.stamp"
  BYPRODUCTS ${web_npm_files}
  COMMAND ${CMAKE_COMMAND} -DWEB_SRC=${web_src} -DWEB_OUT=${web_out}
          -DWEB_CACHE=${CUTLEDGER_WEB_CACHE} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS "${web_src}/package.json" "${web_src}/package-lock.json" "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Installing the web assets (npm ci, cached per lock file)"
  VERBATIM)

set(web_css "${web_out}/static/css/dashboard.css")
add_custom_command(
  OUTPUT "${web_css}"
  COMMAND "${CUTLEDGER_NODE}" "${web_out}/node_modules/tailwindcss/lib/cli.js"
          --config "${web_src}/tailwind.config.js" --input "${web_src}/tailwind.css"
          --output "${web_css}" --minify
  DEPENDS "${web_out}/npm.stamp" "${web_src}/dashboard.html" "${web_src}/onair.html" "${web_src}/show.html"
          "${web_src}/tailwind.css"
          "${web_src}/tailwind.config.js"
  WORKING_DIRECTORY "${web_src}"
  COMMENT "Compiling the dashboard's style sheet"
  VERBATIM)

# The page links its credit line to the project address set at build time
# (CUTLEDGER_PROJECT_URL, the same address as the terminal's footer).
configure_file("${web_src}/dashboard.html" "${web_out}/templates/dashboard.html" @ONLY)

# Served path, then the file whose bytes are embedded.
set(web_assets
  "static/css/dashboard.css|${web_css}"
  "static/fonts/Inter-Black.ttf|${web_out}/static/fonts/Inter-Black.ttf"
  "static/fonts/Inter-Bold.ttf|${web_out}/static/fonts/Inter-Bold.ttf"
  "static/fonts/Inter-Regular.ttf|${web_out}/static/fonts/Inter-Regular.ttf"
  "static/fonts/Inter-SemiBold.ttf|${web_out}/static/fonts/Inter-SemiBold.ttf"
  "static/js/chart.umd.min.js|${web_out}/static/js/chart.umd.min.js"
  "static/js/feed.js|${web_src}/feed.js"
  "templates/dashboard.html|${web_out}/templates/dashboard.html"
  "templates/onair.html|${web_src}/onair.html"
  "templates/show.html|${web_src}/show.html")

# The generated source embeds each file with the assembler's .incbin, which
# costs neither compile time nor memory for large files (fonts, Chart.js).
set(asm "")
set(decls "")
set(table "")
set(embedded_files "")
set(index 0)
foreach(entry IN LISTS web_assets)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 served)
  list(GET entry 1 file)
  list(APPEND embedded_files "${file}")
  set(sym "cutledger_asset_${index}")
  string(APPEND asm
    "    \".globl ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n\"\n"
    "    \".incbin \\\"${file}\\\"\\n\"\n"
    "    \".globl ${sym}_end\\n.hidden ${sym}_end\\n${sym}_end:\\n\"\n")
  string(APPEND decls
    "extern \"C\" __attribute__((visibility(\"hidden\"))) const char ${sym}[];\n"
    "extern \"C\" __attribute__((visibility(\"hidden\"))) const char ${sym}_end[];\n")
  string(APPEND table "      {\"${served}\", view(${sym}, ${sym}_end)},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(web_generated "${CMAKE_BINARY_DIR}/generated/web_assets.cpp")
file(CONFIGURE OUTPUT "${web_generated}" @ONLY CONTENT [=[
// Generated by cmake/web.cmake: the files served by the web server.
#include "web/assets.h"

__asm__(
    ".pushsection .rodata\n"
@asm@    ".popsection\n");

@decls@
namespace cutledger {
namespace {
std::string_view view(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

std::span<const Asset> EmbeddedAssets() {
  static const Asset assets[] = {
@table@  };
  return assets;
}

}  // namespace cutledger
]=])
set_source_files_properties("${web_generated}" PROPERTIES OBJECT_DEPENDS "${embedded_files}")
target_sources(cutledger_core PRIVATE "${web_generated}")

# The browser test drives this small server: the real web server over a
# tracker whose tally source is changed by commands on standard input.
if(NOT CUTLEDGER_FUZZ)
  add_executable(dashboard_test_server tests/e2e/dashboard_server.cpp)
  target_link_libraries(dashboard_test_server PRIVATE cutledger_core)
endif()
