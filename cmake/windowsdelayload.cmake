# System DLLs that only some commands need (Winsock, the TCP table, known
# folders, CNG) are delay-loaded: the program imports them through a stub
# that loads the DLL on the first call of one of its functions. A command
# that needs none of them then starts like a hello-world, where loading them
# at start (and under Wine all they load in turn) took as long again.
#
# kivo_delay_loaded_libraries(<variable> <name>...) makes, for each system
# import library lib<name>.a of the MinGW installation, a delay-import
# library with the same functions (GNU ld has no /DELAYLOAD switch; dlltool
# builds the stubs, MinGW's runtime brings __delayLoadHelper2) and sets
# <variable> to their paths, to be linked in place of the names.
function(kivo_delay_loaded_libraries variable)
  find_program(KIVO_DLLTOOL NAMES ${CMAKE_C_COMPILER_TARGET}-dlltool x86_64-w64-mingw32-dlltool
               REQUIRED)
  find_program(KIVO_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
  set(libraries)
  foreach(name IN LISTS ARGN)
    find_library(KIVO_IMPORT_LIBRARY_${name} NAMES lib${name}.a REQUIRED)
    set(import_library ${KIVO_IMPORT_LIBRARY_${name}})
    set(delay_library ${PROJECT_BINARY_DIR}/delayload/lib${name}_delay.a)
    if(NOT EXISTS ${delay_library} OR ${import_library} IS_NEWER_THAN ${delay_library})
      # The functions the import library names: its "__imp_" symbols.
      execute_process(COMMAND ${KIVO_MINGW_NM} --defined-only ${import_library}
                      OUTPUT_VARIABLE symbols ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "[0-9a-f]+ I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
      list(TRANSFORM imports REPLACE "^[0-9a-f]+ I __imp_" "")
      list(REMOVE_DUPLICATES imports)
      list(JOIN imports "\n" exports)
      file(WRITE ${PROJECT_BINARY_DIR}/delayload/${name}.def
           "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
      execute_process(
        COMMAND ${KIVO_DLLTOOL} --input-def ${PROJECT_BINARY_DIR}/delayload/${name}.def
                --output-delaylib ${delay_library} --dllname ${name}.dll
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
    list(APPEND libraries ${delay_library})
  endforeach()
  set(${variable} ${libraries} PARENT_SCOPE)
endfunction()
