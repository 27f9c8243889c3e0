# The add-on once more, with the allocation-failure hook of src/common/alloc.h
# compiled in and exported: tests load it through the host stand-in exactly as
# the real one is loaded and make its n-th allocation (per thread) fail.
add_library(zova_alac_fault SHARED ${ZOVA_ADDON_SOURCES} src/host/module_init.cpp
            src/exports/fault_hooks.cpp)
zova_addon_target(zova_alac_fault)
# The whole add-on in one target: the layers' rules are checked by the normal build.
foreach(folder common decoder container tags host stream exports)
  target_include_directories(zova_alac_fault PRIVATE ${ZOVA_LAYER_ROOT}/${folder})
endforeach()
target_include_directories(zova_alac_fault PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(zova_alac_fault PRIVATE ZOVA_ALAC_FAULT_INJECTION)
target_link_options(zova_alac_fault PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/exports/fault_exports.map -Wl,--as-needed
  -static-libstdc++ -static-libgcc)
set_target_properties(zova_alac_fault PROPERTIES
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports/fault_exports.map)
