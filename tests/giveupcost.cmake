# Read by CTest after the discovered tests of kivolicensetool_test, whose
# names it lists: the give-up tests wait 30 s each and start first; the test
# that times how soon a late port file is seen runs alone, since with other
# tests beside it, it would time the machine's load.
foreach(test IN LISTS kivolicensetool_test_TESTS)
  if(test MATCHES "^ServiceStartupGiveUp\\.")
    set_tests_properties(${test} PROPERTIES COST 10000)
  elseif(test STREQUAL "ServiceStartupTest.ServiceThatAppearsAfterThreeSecondsIsFoundAtOnce")
    set_tests_properties(${test} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
