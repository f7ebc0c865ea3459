# The front end: built by Vite from ui/ into the build folder, packed into one table of Brotli streams by
# velnor-pack-assets and embedded as the resource "ui/assets.pack".
set(UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/ui)
set(UI_OUT ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
set(UI_PACK ${CMAKE_CURRENT_BINARY_DIR}/generated/ui_assets.pack)
if(NOT EXISTS ${UI_DIR}/node_modules/.bin/vite)
  message(FATAL_ERROR "ui/node_modules is missing: run scripts/install-deps.sh first")
endif()

# The PDF editor's fonts: the Unicode font a save embeds (DejaVu Sans, fonts-dejavu-core) and the one its text
# boxes are shown in for the standard Helvetica (Liberation Sans, fonts-liberation, of the same advance widths).
# Copied into ui/public, which Vite copies into the output, so the page reads them from its own origin.
foreach(font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf)
  get_filename_component(name ${font} NAME)
  if(NOT EXISTS ${UI_DIR}/public/fonts/${name})
    file(COPY ${font} DESTINATION ${UI_DIR}/public/fonts)
  endif()
endforeach()

set(UI_SOURCES "")
foreach(dir api shell components providers pages pdf-editor public)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${UI_DIR}/${dir}/*)
  list(APPEND UI_SOURCES ${found})
endforeach()
list(APPEND UI_SOURCES ${UI_DIR}/index.html ${UI_DIR}/package.json ${UI_DIR}/package-lock.json
  ${UI_DIR}/vite.config.ts ${UI_DIR}/tsconfig.json)

pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(velnor-pack-assets ${CMAKE_CURRENT_SOURCE_DIR}/cmake/tools/pack_assets.cpp)
target_link_libraries(velnor-pack-assets PRIVATE PkgConfig::BROTLIENC)
target_compile_options(velnor-pack-assets PRIVATE ${VELNOR_WARNINGS})

add_custom_command(OUTPUT ${UI_OUT}/index.html
  COMMAND ${UI_DIR}/node_modules/.bin/tsc --noEmit -p ${UI_DIR}
  COMMAND ${UI_DIR}/node_modules/.bin/vite build --logLevel warn --outDir ${UI_OUT} --emptyOutDir
  WORKING_DIRECTORY ${UI_DIR}
  DEPENDS ${UI_SOURCES}
  COMMENT "Building the front end"
  VERBATIM)
add_custom_command(OUTPUT ${UI_PACK}
  COMMAND velnor-pack-assets ${UI_OUT} ${UI_PACK}
  DEPENDS ${UI_OUT}/index.html velnor-pack-assets
  COMMENT "Packing the front end"
  VERBATIM)
add_custom_target(velnor_ui DEPENDS ${UI_PACK})
velnor_add_resource("ui/assets.pack" ${UI_PACK} DEPENDS velnor_ui)
