# orvane_stubs()
# Once every module is built, tools/stubgen imports them from ORVANE_PYTHON_DIR and writes a .pyi
# stub next to each, from the modules' own signatures; the stubs are installed beside the modules.
function(orvane_stubs)
  get_property(targets GLOBAL PROPERTY ORVANE_MODULE_TARGETS)
  get_property(modules GLOBAL PROPERTY ORVANE_MODULE_NAMES)
  set(stubs "")
  foreach(module ${modules})
    string(REPLACE "." "/" path "${module}")
    set(stub "${ORVANE_PYTHON_DIR}/${path}.pyi")
    list(APPEND stubs "${stub}")
    get_filename_component(destination "${path}" DIRECTORY)
    if(destination STREQUAL "")
      # mypy reads no stub beside a top-level module (py.typed marks packages only): a stub-only
      # package <module>-stubs carries it too.
      install(FILES "${stub}" DESTINATION "${module}-stubs" RENAME __init__.pyi)
      set(destination .)
    endif()
    install(FILES "${stub}" DESTINATION "${destination}")
  endforeach()
  set(generator "${PROJECT_SOURCE_DIR}/tools/stubgen")
  file(GLOB generator_sources CONFIGURE_DEPENDS "${generator}/*.py")
  add_custom_command(
    OUTPUT ${stubs}
    COMMAND "${Python_EXECUTABLE}" "${generator}" "${ORVANE_PYTHON_DIR}" ${modules}
    DEPENDS ${targets} ${generator_sources}
    COMMENT "Writing the type stubs of the modules"
    VERBATIM)
  add_custom_target(stubs ALL DEPENDS ${stubs})
endfunction()
