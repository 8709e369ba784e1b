# Hardening and reproducible builds.
#
# Hardening follows Debian's (dpkg-buildflags with hardening=+all):
# fortified C library calls, stack protector, stack clash protection,
# control-flow protection, PIE, and full RELRO with immediate binding. It
# applies to the programs, as built for any use (the tests run them as they
# ship), on ELF platforms; KELVORN_HARDENING=OFF leaves it out. WebAssembly
# has none of it: the browser keeps the program's memory apart itself, and
# there is no ELF file to strip.
#
# Reproducibility, for every target: the source and build directories are
# mapped to fixed names in everything the compiler writes (file names in the
# fatal line, debug information), so two builds of one source in different
# places give the same bytes; the Windows linker writes no time stamp.

include(CheckCXXCompilerFlag)

option(KELVORN_HARDENING "Build with the Debian hardening flags" ON)

check_cxx_compiler_flag(-ffile-prefix-map=a=b have_file_prefix_map)
if(have_file_prefix_map)
  # The maps match by leading characters, not by whole directories, and the
  # later one wins: the source directory's comes last and ends with a slash,
  # so that a build directory whose name begins a source directory's ("b"
  # and "backup") cannot claim the sources. A build directory inside the
  # source tree then shows as ./NAME, one outside it as build.
  add_compile_options("-ffile-prefix-map=${CMAKE_BINARY_DIR}=build"
                      "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=./")
endif()

if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

# In the browser, each program is a module factory named after it
# (make_kelvorn, make_drasket, and make_ips_apply, since a JavaScript name
# holds no "-") with its WebAssembly inside the one script, so that a page
# opened from disk can load it. The page gives every run a fresh instance
# with its files in memory, and calls main itself. It sets the umask first,
# as a shell would: emscripten starts a program with 0777, and a file given
# the rights the umask allows could not be read back.
if(EMSCRIPTEN)
  set(web_factory
      "$<IF:$<STREQUAL:$<TARGET_PROPERTY:NAME>,ips-apply>,ips_apply,$<TARGET_PROPERTY:NAME>>")
  add_link_options(-sMODULARIZE=1 "-sEXPORT_NAME=make_${web_factory}"
                   -sINVOKE_RUN=0 -sEXPORTED_RUNTIME_METHODS=FS,callMain
                   -sEXPORTED_FUNCTIONS=_main,_umask
                   -sSINGLE_FILE=1 -sALLOW_MEMORY_GROWTH=1)
endif()

include(CheckPIESupported)
check_pie_supported()
set(hardening_compile)
if(KELVORN_HARDENING AND UNIX AND NOT APPLE AND NOT EMSCRIPTEN)
  # _FORTIFY_SOURCE works only with optimisation; a toolchain that sets its
  # own level by default would otherwise warn about the redefinition.
  set(optimised "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")
  list(APPEND hardening_compile "$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "have${flag}" have_flag)
    check_cxx_compiler_flag(${flag} ${have_flag})
    if(${have_flag})
      list(APPEND hardening_compile ${flag})
    endif()
  endforeach()
endif()

# Hardens the shipped programs and the library they are made of. The
# programs lose the .comment section (the compiler's name and version, of
# no use to them) as they are linked.
function(kelvorn_harden)
  if(NOT KELVORN_HARDENING OR NOT UNIX OR APPLE OR EMSCRIPTEN)
    return()
  endif()
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE ${hardening_compile})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
      if(CMAKE_OBJCOPY)
        add_custom_command(TARGET ${target} POST_BUILD
          COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment $<TARGET_FILE:${target}>
          VERBATIM)
      endif()
    endif()
  endforeach()
endfunction()
