# Fills a completion template: @KIVO_SETTING_KEYS@ becomes the keys that
# KEYS_PROGRAM prints, separated by blanks.
execute_process(COMMAND "${KEYS_PROGRAM}" OUTPUT_VARIABLE keys RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR keys STREQUAL "")
  message(FATAL_ERROR "${KEYS_PROGRAM} printed no setting keys (status ${result})")
endif()
string(STRIP "${keys}" keys)
string(REPLACE "\n" " " KIVO_SETTING_KEYS "${keys}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
