# orvane_package_tree()
# Sets ORVANE_PYTHON_DIR, the package tree the modules are written into so that they import as
# built: python/ itself for in-place builds, else a tree in the build directory holding copies of
# the package's Python files.
function(orvane_package_tree)
  if(ORVANE_INPLACE)
    set(ORVANE_PYTHON_DIR "${PROJECT_SOURCE_DIR}/python" PARENT_SCOPE)
    return()
  endif()
  set(tree "${PROJECT_BINARY_DIR}/python")
  file(GLOB_RECURSE files RELATIVE "${PROJECT_SOURCE_DIR}/python" CONFIGURE_DEPENDS
       "${PROJECT_SOURCE_DIR}/python/orvane/*.py")
  foreach(file ${files})
    configure_file("${PROJECT_SOURCE_DIR}/python/${file}" "${tree}/${file}" COPYONLY)
  endforeach()
  set(ORVANE_PYTHON_DIR "${tree}" PARENT_SCOPE)
endfunction()

# orvane_module(<name> <package dir>)
# Builds the extension module <name> from every .cpp of src/<package dir>/<name>/ (src/<name>/ for
# the top-level stand-ins) into ORVANE_PYTHON_DIR/<package dir> and installs it into <package dir>
# of the wheel. A module adds its own libraries in an optional src/.../<name>/module.cmake, which
# sees the target as ${ORVANE_TARGET}. The global properties ORVANE_MODULE_TARGETS and
# ORVANE_MODULE_NAMES (dotted import names) list the modules.
function(orvane_module name pkgdir)
  if(pkgdir STREQUAL "")
    set(srcdir "${PROJECT_SOURCE_DIR}/src/${name}")
    set(dotted "${name}")
  else()
    set(srcdir "${PROJECT_SOURCE_DIR}/src/${pkgdir}/${name}")
    string(REPLACE "/" "." dotted "${pkgdir}/${name}")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${srcdir}/*.cpp")
  pybind11_add_module(${name} MODULE ${sources})
  target_link_libraries(${name} PRIVATE orvane_pyx orvane_core)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  set(ORVANE_TARGET ${name})
  if(EXISTS "${srcdir}/module.cmake")
    include("${srcdir}/module.cmake")
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ORVANE_PYTHON_DIR}/${pkgdir}")
  if(pkgdir STREQUAL "")
    install(TARGETS ${name} LIBRARY DESTINATION .)
  else()
    install(TARGETS ${name} LIBRARY DESTINATION ${pkgdir})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_MODULE_TARGETS ${name})
  set_property(GLOBAL APPEND PROPERTY ORVANE_MODULE_NAMES ${dotted})
endfunction()
