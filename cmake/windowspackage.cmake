# Windows packages through CPack, in the build tree:
#   cpack -G ZIP    both programs, libcurl's DLL, README and LICENSE
#   cpack -G NSIS   an installer into the Program Files known folder +
#                   "kivolicd\" (the service's fixed second place), that
#                   registers the installed service in the system registry of
#                   installations and removes it again on uninstall.
set(CPACK_PACKAGE_NAME kivolicensetool)
set(CPACK_PACKAGE_VENDOR "Kivo")
set(CPACK_PACKAGE_CONTACT "Kivo licensing team <licensing@kivo.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line tool of the Kivo License Service")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "kivolicensetool-${PROJECT_VERSION}-win64")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
# The NSIS commands below are passed on as written.
set(CPACK_VERBATIM_VARIABLES ON)

set(CPACK_PACKAGE_INSTALL_DIRECTORY kivolicd)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY kivolicensetool)
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Kivo License Tool ${PROJECT_VERSION}")
set(CPACK_NSIS_DISPLAY_NAME "Kivo License Tool ${PROJECT_VERSION}")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A 64-bit installer for 64-bit programs: it sees the real Program Files, and
# runs where no 32-bit subsystem is present (a 64-bit-only Wine included).
# CPack has no variable of its own for the target; its template puts the
# compressor line before anything that emits code, where Target belongs.
set(CPACK_NSIS_COMPRESSOR "lzma\n  Target amd64-unicode")

# The system registry lives below the ProgramData known folder, which NSIS
# gives as $APPDATA in the all-users context. Its section names this
# installation only, so that other installations registered there survive
# the uninstall; the file and its folders go when nothing else is left.
set(kivo_registry_dir "$APPDATA\\Kivo\\kivolicd")
set(kivo_registry "${kivo_registry_dir}\\installations.ini")
set(kivo_section "kivolicd-system")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  SetShellVarContext all
  CreateDirectory \"${kivo_registry_dir}\"
  WriteINIStr \"${kivo_registry}\" ${kivo_section} version ${PROJECT_VERSION}
  WriteINIStr \"${kivo_registry}\" ${kivo_section} path \"$INSTDIR\\kivolicd.exe\"
  WriteINIStr \"${kivo_registry}\" ${kivo_section} source installer
  FlushINI \"${kivo_registry}\"
")
# The user's running service holds its program and, once it has made an
# HTTPS request, libcurl's DLL: it is stopped cleanly first (its port file
# and lock go with it), without a console window. What another session still
# holds is removed at the next restart, the folder after it.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  nsExec::Exec '\"$INSTDIR\\kivolicd.exe\" --stop --nostdout'
  Pop $0
  Delete /REBOOTOK \"$INSTDIR\\kivolicd.exe\"
  Delete /REBOOTOK \"$INSTDIR\\kivolicensetool.exe\"
  Delete /REBOOTOK \"$INSTDIR\\${KIVO_LIBCURL_NAME}\"
  SetShellVarContext all
  DeleteINISec \"${kivo_registry}\" ${kivo_section}
  FlushINI \"${kivo_registry}\"
  ClearErrors
  FileOpen $0 \"${kivo_registry}\" r
  IfErrors kivo_registry_done
  FileSeek $0 0 END $1
  FileClose $0
  StrCmp $1 0 0 kivo_registry_done
  Delete \"${kivo_registry}\"
  RMDir \"${kivo_registry_dir}\"
  RMDir \"$APPDATA\\Kivo\"
  kivo_registry_done:
")
# CPack's uninstaller removes the installation's own registry key and folder
# only after the commands above, and has no later hook than this one (it
# runs twice, harmlessly): the vendor's key goes once it is empty, and the
# folder, if a file in it waits for the restart, after that file.
set(CPACK_NSIS_DELETE_ICONS_EXTRA "
  DeleteRegKey /ifempty SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"
  RMDir /REBOOTOK \"$INSTDIR\"
")
include(CPack)
