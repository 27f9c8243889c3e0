# The add-on once more, with the allocation-failure hook of src/common/alloc.h
# compiled in and exported: tests load it through the host stand-in exactly as
# the real one is loaded and make its n-th allocation (per thread) fail. Only
# the allocator and the hook's exports see ZOVA_ALAC_FAULT_INJECTION, so every
# other layer's objects are the shipped add-on's own.
add_library(zova_alac_fault SHARED ${ZOVA_COMMON_SOURCES} src/host/module_init.cpp
            src/exports/fault_hooks.cpp)
foreach(layer ${ZOVA_ADDON_LAYERS})
  if(NOT layer STREQUAL "zova_alac_common")
    target_sources(zova_alac_fault PRIVATE $<TARGET_OBJECTS:${layer}>)
  endif()
endforeach()
zova_addon_target(zova_alac_fault)
target_include_directories(zova_alac_fault PRIVATE ${ZOVA_LAYER_ROOT}/common ${ZOVA_LAYER_ROOT}/host
                                                   ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(zova_alac_fault PRIVATE ZOVA_ALAC_FAULT_INJECTION)
target_link_options(zova_alac_fault PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/src/exports/fault_exports.map -Wl,--as-needed
  -static-libstdc++ -static-libgcc)
set_target_properties(zova_alac_fault PROPERTIES
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/exports/fault_exports.map)
