# The application context: config/velnor.conf.json and config/capabilities/main.json turned into C++ data
# at configure time (re-run whenever either file changes).
set(VELNOR_CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/config/velnor.conf.json)
set(VELNOR_CAPABILITY ${CMAKE_CURRENT_SOURCE_DIR}/config/capabilities/main.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELNOR_CONFIG} ${VELNOR_CAPABILITY})
file(READ ${VELNOR_CONFIG} conf)
file(READ ${VELNOR_CAPABILITY} cap)

function(velnor_cxx_string out value)
  set(${out} "R\"velnor(${value})velnor\"" PARENT_SCOPE)
endfunction()

function(velnor_json_strings out json)
  set(items "")
  string(JSON n LENGTH "${json}" ${ARGN})
  if(n GREATER 0)
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON v GET "${json}" ${ARGN} ${i})
      velnor_cxx_string(s "${v}")
      string(APPEND items "        ${s},\n")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

foreach(key productName version identifier)
  string(JSON v GET "${conf}" ${key})
  velnor_cxx_string(CTX_${key} "${v}")
endforeach()
foreach(key name description authors)
  string(JSON v GET "${conf}" package ${key})
  velnor_cxx_string(CTX_package_${key} "${v}")
endforeach()

set(CTX_windows "")
string(JSON nwin LENGTH "${conf}" app windows)
math(EXPR lastwin "${nwin} - 1")
foreach(i RANGE ${lastwin})
  string(JSON w GET "${conf}" app windows ${i})
  foreach(key label url title)
    string(JSON v GET "${w}" ${key})
    velnor_cxx_string(W_${key} "${v}")
  endforeach()
  foreach(key width height minWidth minHeight)
    string(JSON W_${key} GET "${w}" ${key})
  endforeach()
  string(APPEND CTX_windows
    "    {\n        WindowConfig w;\n        w.label = ${W_label};\n        w.url = ${W_url};\n        w.title = ${W_title};\n"
    "        w.width = ${W_width};\n        w.height = ${W_height};\n"
    "        w.min_width = ${W_minWidth};\n        w.min_height = ${W_minHeight};\n        c.windows.push_back(std::move(w));\n    }\n")
endforeach()

velnor_json_strings(CTX_endpoints "${conf}" plugins updater endpoints)
string(JSON v GET "${conf}" plugins updater pubkey)
if(VELNOR_UPDATE_PUBKEY)
  set(v "${VELNOR_UPDATE_PUBKEY}")
endif()
velnor_cxx_string(CTX_pubkey "${v}")
string(JSON v GET "${conf}" plugins updater windows installMode)
velnor_cxx_string(CTX_install_mode "${v}")

string(JSON v GET "${cap}" identifier)
velnor_cxx_string(CAP_identifier "${v}")
string(JSON CAP_local GET "${cap}" local)
if(CAP_local)
  set(CAP_local true)
else()
  set(CAP_local false)
endif()
velnor_json_strings(CAP_windows "${cap}" windows)
velnor_json_strings(CAP_permissions "${cap}" permissions)
set(CAP_opener "")
string(JSON nscope LENGTH "${cap}" scopes opener allow)
math(EXPR lastscope "${nscope} - 1")
foreach(i RANGE ${lastscope})
  string(JSON v GET "${cap}" scopes opener allow ${i} url)
  velnor_cxx_string(s "${v}")
  string(APPEND CAP_opener "        ${s},\n")
endforeach()

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context_data.cpp.in
"// Generated from config/velnor.conf.json and config/capabilities/main.json; do not edit.
#include \"framework/context.hpp\"

namespace velnor::framework::generated {

AppContext config() {
    AppContext c;
    c.product_name = ${CTX_productName};
    c.version = ${CTX_version};
    c.identifier = ${CTX_identifier};
${CTX_windows}    c.updater.endpoints = {
${CTX_endpoints}    };
    c.updater.pubkey = ${CTX_pubkey};
    c.updater.install_mode = ${CTX_install_mode};
    c.package.name = ${CTX_productName};
    c.package.version = ${CTX_version};
    c.package.description = ${CTX_package_description};
    c.package.authors = ${CTX_package_authors};
    c.package.crate_name = ${CTX_package_name};
    c.capability.identifier = ${CAP_identifier};
    c.capability.local_only = ${CAP_local};
    c.capability.windows = {
${CAP_windows}    };
    c.capability.permissions = {
${CAP_permissions}    };
    c.capability.opener_scope = {
${CAP_opener}    };
    return c;
}

}  // namespace velnor::framework::generated
")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/generated/app_context_data.cpp.in
  ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context_data.cpp COPYONLY)
target_sources(velnor_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated/app_context_data.cpp)
