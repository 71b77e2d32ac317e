# Writes the page's files into one C++ source, so that the tool serves them
# with nothing beside it: cmake -DOUT=web_assets.cpp -DPAGE=dir -DCHART=dir -P embed.cmake
set(assets
  "/index.html|text/html|${PAGE}/index.html"
  "/app.js|text/javascript|${PAGE}/app.js"
  "/style.css|text/css|${PAGE}/style.css"
  "/uPlot.iife.min.js|text/javascript|${CHART}/uPlot.iife.min.js"
  "/uPlot.min.css|text/css|${CHART}/uPlot.min.css")
set(code "// Made by tools/cli/web/embed.cmake from the page's files: do not edit.\n#include \"web_server.h\"\n\nnamespace cli {\n\n")
set(table "")
set(n 0)
foreach(asset ${assets})
  string(REPLACE "|" ";" parts "${asset}")
  list(GET parts 0 path)
  list(GET parts 1 type)
  list(GET parts 2 file)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND code "static const unsigned char kAsset${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kAsset${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND code "\nextern const WebAsset kWebAssets[] = {\n${table}    {nullptr, nullptr, nullptr, 0},\n};\n\n}  // namespace cli\n")
file(WRITE "${OUT}.new" "${code}")
file(RENAME "${OUT}.new" "${OUT}")
