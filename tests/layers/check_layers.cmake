# Preprocesses one-line probes against each layer's include folders: a header
# of the layer itself (or below), with everything it includes, must be found,
# a header of any layer above it must not. The layers, bottom to top:
# platform, utils and the settings (config/), the application (app/, docs/),
# the assembly (assembly/). Run by CTest with -DCXX=... -DLAYERS=<build>/layers -DEXTRA=<dirs>.
set(headers
  portal_platform "platform/core/error.hpp"
  portal_utils "utils/paginator/paginator.hpp"
  portal_settings "config/logger/logger.hpp"
  portal_app "app/module/registry.hpp"
  portal_assembly "assembly/service.hpp")
# Each layer and what it may see.
set(sees_portal_platform portal_platform)
set(sees_portal_utils portal_utils portal_platform)
set(sees_portal_settings portal_settings portal_platform)
set(sees_portal_app portal_app portal_utils portal_settings portal_platform)
set(sees_portal_assembly portal_assembly portal_app portal_utils portal_settings portal_platform)

set(layers portal_platform portal_utils portal_settings portal_app portal_assembly)
set(probe ${CMAKE_CURRENT_BINARY_DIR}/layer_probe.cpp)
set(failures "")
foreach(layer IN LISTS layers)
  set(flags -std=c++20 -E -o /dev/null)
  foreach(seen IN LISTS sees_${layer})
    list(APPEND flags -I${LAYERS}/${seen})
  endforeach()
  foreach(dir IN LISTS EXTRA)
    list(APPEND flags -I${dir})
  endforeach()
  foreach(other IN LISTS layers)
    list(FIND headers ${other} at)
    math(EXPR at "${at} + 1")
    list(GET headers ${at} header)
    file(WRITE ${probe} "#include \"${header}\"\n")
    execute_process(COMMAND ${CXX} ${flags} ${probe} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    list(FIND sees_${layer} ${other} visible)
    if(visible GREATER -1 AND NOT rc EQUAL 0)
      list(APPEND failures "${layer} cannot include ${header}:\n${out}")
    elseif(visible EQUAL -1 AND (rc EQUAL 0 OR NOT out MATCHES "No such file|file not found"))
      list(APPEND failures "${layer} includes ${header} of ${other}, a layer above it")
    endif()
  endforeach()
endforeach()
# A top-level folder belongs to one layer: one that held parts of two would
# hide an include running up between them behind one folder name.
foreach(layer IN LISTS layers)
  file(GLOB tops RELATIVE ${LAYERS}/${layer} ${LAYERS}/${layer}/*)
  foreach(top IN LISTS tops)
    if(DEFINED owner_${top})
      list(APPEND failures "${top}/ is split between ${owner_${top}} and ${layer}")
    endif()
    set(owner_${top} ${layer})
  endforeach()
endforeach()
if(failures)
  string(JOIN "\n" text ${failures})
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every layer sees itself and the layers below it, none above")
