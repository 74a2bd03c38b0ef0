# Read by CTest after the discovered tests of kivolicensetool_test, whose
# names it lists: the give-up tests wait 30 s each, and the concurrent tests
# make hundreds of tool calls (minutes under Wine); they start first.
foreach(test IN LISTS kivolicensetool_test_TESTS)
  if(test MATCHES "^(ServiceStartupGiveUp|ConcurrentSettingsTest|ConcurrentStart)\\.")
    set_tests_properties(${test} PROPERTIES COST 10000)
  endif()
endforeach()
