# The application icon, drawn in assets/icons/velnor.svg: rsvg-convert makes the PNGs of the configuration's
# packaging icons (bundle.icon: "<n>x<n>.png" is n pixels square, "<n>x<n>@2x.png" twice that), velnor-pack-icons
# packs them into icon.ico and icon.icns and writes the window's 32 x 32 RGBA icon, embedded as the resource
# "icons/32x32.rgba". Everything lands in <build>/icons; scripts/install-desktop.sh installs it from there.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(ICON_SVG ${CMAKE_CURRENT_SOURCE_DIR}/assets/icons/velnor.svg)
set(ICON_DIR ${CMAKE_CURRENT_BINARY_DIR}/icons)
file(MAKE_DIRECTORY ${ICON_DIR})
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/config/velnor.conf.json icon_conf)

set(ICON_PNGS "")
set(ICON_PACKED "")
string(JSON icon_count LENGTH "${icon_conf}" bundle icon)
math(EXPR icon_last "${icon_count} - 1")
foreach(i RANGE ${icon_last})
  string(JSON icon GET "${icon_conf}" bundle icon ${i})
  get_filename_component(icon_name ${icon} NAME)
  if(icon_name MATCHES "^([0-9]+)x([0-9]+)(@2x)?\\.png$")
    set(px ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_3)
      math(EXPR px "${px} * 2")
    endif()
    add_custom_command(OUTPUT ${ICON_DIR}/${icon_name}
      COMMAND ${RSVG_CONVERT} -w ${px} -h ${px} -o ${ICON_DIR}/${icon_name} ${ICON_SVG}
      DEPENDS ${ICON_SVG} VERBATIM)
    list(APPEND ICON_PNGS ${ICON_DIR}/${icon_name})
    set(ICON_PNG_${px} ${ICON_DIR}/${icon_name})
  elseif(icon_name STREQUAL "icon.ico" OR icon_name STREQUAL "icon.icns")
    list(APPEND ICON_PACKED ${ICON_DIR}/${icon_name})
  else()
    message(FATAL_ERROR "packaging icon ${icon}: no rule makes it")
  endif()
endforeach()
foreach(px 32 128 256)
  if(NOT ICON_PNG_${px})
    message(FATAL_ERROR "the packaging icons name no ${px} px PNG, which icon.ico, icon.icns and the window need")
  endif()
endforeach()

pkg_check_modules(ICON_CAIRO REQUIRED IMPORTED_TARGET cairo)
add_executable(velnor-pack-icons ${CMAKE_CURRENT_SOURCE_DIR}/cmake/tools/pack_icons.cpp)
target_link_libraries(velnor-pack-icons PRIVATE PkgConfig::ICON_CAIRO)
target_compile_options(velnor-pack-icons PRIVATE ${VELNOR_WARNINGS})
add_custom_command(OUTPUT ${ICON_PACKED} ${ICON_DIR}/32x32.rgba
  COMMAND velnor-pack-icons ${ICON_DIR} ${ICON_PNG_32} ${ICON_PNG_128} ${ICON_PNG_256}
  DEPENDS ${ICON_PNGS} velnor-pack-icons VERBATIM)
add_custom_target(velnor_icons ALL DEPENDS ${ICON_PNGS} ${ICON_PACKED} ${ICON_DIR}/32x32.rgba)
velnor_add_resource("icons/32x32.rgba" ${ICON_DIR}/32x32.rgba DEPENDS velnor_icons)
