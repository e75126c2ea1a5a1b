# kv_quick_start(<target>)
# Links a program that runs as a short-lived child process (the `vedez`
# program and the benchmark children built on it) so that it starts quickly:
# most of a child's run is the kernel and the dynamic loader mapping and
# relocating shared libraries. The program therefore carries the embedded
# interpreter (Debian's position-independent libpython archive), yaml-cpp and
# FFTW in itself instead of loading their shared libraries, is not
# position-independent (none of its own addresses need relocating), and
# exports the interpreter's symbols to the extension modules it loads, as
# Debian's python3 does. A library whose archive is missing stays shared.
# The archives come with packages of scripts/install-deps.sh: libpython3.X-dev
# (through python3-dev), libexpat1-dev, zlib1g-dev, libyaml-cpp-dev and
# libfftw3-dev.

execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_config_var('LIBPL'))"
  OUTPUT_VARIABLE KV_PYTHON_LIBPL OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(KV_PYTHON_PIC_ARCHIVE
  NAMES libpython${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}-pic.a
  PATHS ${KV_PYTHON_LIBPL} NO_DEFAULT_PATH)
find_library(KV_EXPAT_ARCHIVE NAMES libexpat.a)
find_library(KV_Z_ARCHIVE NAMES libz.a)
find_library(KV_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a)
find_library(KV_FFTW3_ARCHIVE NAMES libfftw3.a)

function(kv_quick_start target)
  set(symbols ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/python_symbols.list)
  set(whole)
  set(after)
  if(KV_PYTHON_PIC_ARCHIVE AND KV_EXPAT_ARCHIVE AND KV_Z_ARCHIVE)
    list(APPEND whole ${KV_PYTHON_PIC_ARCHIVE})
    list(APPEND after ${KV_EXPAT_ARCHIVE} ${KV_Z_ARCHIVE} ${CMAKE_DL_LIBS} m)
    target_link_options(${target} PRIVATE "LINKER:--dynamic-list=${symbols}")
  endif()
  foreach(archive KV_YAML_CPP_ARCHIVE KV_FFTW3_ARCHIVE)
    if(${archive})
      list(APPEND whole ${${archive}})
    endif()
  endforeach()
  # Archives given whole before every other input define their symbols in the
  # program, so that the linker (--as-needed) drops the shared libraries.
  if(whole)
    list(JOIN whole " " whole_text)
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${whole_text} -Wl,--no-whole-archive")
  endif()
  target_link_options(${target} PRIVATE -no-pie)
  target_link_libraries(${target} PRIVATE ${after})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${symbols})
endfunction()
