# Puts the setting keys that KEYS_PROGRAM prints with --man in place of the
# line "%KIVO_SETTINGS%" of INPUT and writes OUTPUT.
execute_process(COMMAND "${KEYS_PROGRAM}" --man OUTPUT_VARIABLE settings RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR settings STREQUAL "")
  message(FATAL_ERROR "${KEYS_PROGRAM} --man printed no settings (status ${result})")
endif()
file(READ "${INPUT}" page)
string(REPLACE "%KIVO_SETTINGS%\n" "${settings}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
