# The Python interpreters the build serves and where their files install: libpyivx is built for
# the python3 on PATH (or -DPython3_EXECUTABLE=...) and for Debian's python2.7; the ivx package and
# the ivx command run under IVX_PACKAGE_PYTHON, the first of those Python 3 interpreters with NumPy.

# The python3 that a user's shell runs, resolved through shims (pyenv) to its real executable.
if(NOT Python3_EXECUTABLE)
  find_program(IVX_PATH_PYTHON3 python3)
  if(IVX_PATH_PYTHON3)
    execute_process(COMMAND ${IVX_PATH_PYTHON3} -c "import sys; print(sys.executable)"
      OUTPUT_VARIABLE _ivx_py3 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _ivx_rc)
    if(_ivx_rc EQUAL 0 AND EXISTS "${_ivx_py3}")
      set(Python3_EXECUTABLE ${_ivx_py3} CACHE FILEPATH "Interpreter the Python 3 module is built for")
    endif()
  endif()
endif()

# ivx_python_sitedir(EXE VAR): the directory, relative to the install prefix, for modules of EXE.
# The interpreter's own site directory when it lies under CMAKE_INSTALL_PREFIX (Debian's python3
# and python2.7 read <prefix>/lib/pythonX.Y/dist-packages for /usr/local), otherwise the prefix's
# lib/pythonX.Y/site-packages; either follows `cmake --install --prefix`.
function(ivx_python_sitedir exe var)
  execute_process(COMMAND ${exe} -c
    "import sys, sysconfig; print(sysconfig.get_path('platlib')); print('%d.%d' % sys.version_info[:2])"
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(${var} "" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "\n" ";" out "${out}")
  list(GET out 0 site)
  list(GET out 1 version)
  cmake_path(IS_PREFIX CMAKE_INSTALL_PREFIX "${site}" NORMALIZE under_prefix)
  if(under_prefix)
    file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${site}")
  else()
    set(rel lib/python${version}/site-packages)
  endif()
  set(${var} ${rel} PARENT_SCOPE)
endfunction()

if(NOT IVX_PACKAGE_PYTHON)
  foreach(candidate ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import numpy" RESULT_VARIABLE _ivx_rc
      OUTPUT_QUIET ERROR_QUIET)
    if(_ivx_rc EQUAL 0)
      set(IVX_PACKAGE_PYTHON ${candidate})
      break()
    endif()
  endforeach()
  set(IVX_PACKAGE_PYTHON ${IVX_PACKAGE_PYTHON} CACHE FILEPATH
    "Interpreter of the ivx package, its tests and the ivx command (needs NumPy)")
endif()
if(IVX_PACKAGE_PYTHON)
  message(STATUS "ivx package and command: run under ${IVX_PACKAGE_PYTHON}")
else()
  message(STATUS "ivx package and command: not installed, no Python 3 with NumPy found")
endif()
