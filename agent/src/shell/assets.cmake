# Embeds the page (the files of ui/ named below) into the shell as the generated source
# assets_data.cpp. A file missing from ui/ is left out; without index.html a short page says
# that the page was not built.
set(KELVRA_UI_DIR "${CMAKE_SOURCE_DIR}/ui" CACHE PATH "Folder of the window's page files")
set(kelvra_asset_names index.html app.js style.css strings.json icon.png)
set(kelvra_assets_table "")
set(kelvra_assets_arrays "")
set(kelvra_asset_index 0)
foreach(name IN LISTS kelvra_asset_names)
  set(file "${KELVRA_UI_DIR}/${name}")
  if(NOT EXISTS "${file}")
    if(name STREQUAL "index.html")
      set(file "${CMAKE_CURRENT_BINARY_DIR}/generated/shell/missing_index.html")
      file(WRITE "${file}" "<!doctype html><meta charset=\"utf-8\"><title>Kelvra</title><p>The page was not built into this program.</p>\n")
    else()
      continue()
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(ext "${name}" LAST_EXT)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(mime "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(mime "application/json")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  endif()
  string(APPEND kelvra_assets_arrays "const unsigned char kAsset${kelvra_asset_index}[] = {${bytes} 0};\n")
  string(APPEND kelvra_assets_table
    "    {\"${name}\", {reinterpret_cast<const char*>(kAsset${kelvra_asset_index}), sizeof kAsset${kelvra_asset_index} - 1}, \"${mime}\"},\n")
  math(EXPR kelvra_asset_index "${kelvra_asset_index} + 1")
endforeach()
set(kelvra_assets_source "${CMAKE_CURRENT_BINARY_DIR}/generated/shell/assets_data.cpp")
file(CONFIGURE OUTPUT "${kelvra_assets_source}" CONTENT [=[
// Generated at build time from the files of @KELVRA_UI_DIR@.
#include <string_view>

namespace kelvra_agent::shell::generated {
namespace {
@kelvra_assets_arrays@
}  // namespace

struct AssetEntry {
  std::string_view name;
  std::string_view bytes;
  std::string_view mime_type;
};

extern const AssetEntry kAssets[];
extern const int kAssetCount;
const AssetEntry kAssets[] = {
@kelvra_assets_table@
};
const int kAssetCount = sizeof kAssets / sizeof kAssets[0];

}  // namespace kelvra_agent::shell::generated
]=] @ONLY)
target_sources(kelvra_agent_shell PRIVATE "${kelvra_assets_source}")
