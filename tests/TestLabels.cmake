# The labels of the tests in vellomir_tests, which the special runs select by (ctest -L):
#   threads     where threads meet, for the thread sanitizer (tools/test): the relay thread and
#               its rigs' peers, the host lookups, the background worker's stop, the cache
#               shared with the housekeeping, the service's request queue, and the real
#               executable (its signal, housekeeping and relay threads) run as the service
#               manager runs it, and the metrics endpoint's thread with its clients, in the
#               executable as on its own, and the TCP retry worker's thread with its upstreams,
#               on its own and in the executable, and the dnstap stream's queue and writer
#               thread, on their own, beside the relay thread and in the executable
#   memcheck    the relay's tests on real sockets, the host lookups and the cache shared by two
#               threads, for memcheck (tests/valgrind.sh), leaving out the tests that push tens
#               of thousands of datagrams (accounting, flood, the spread of ports and IDs: many
#               minutes each under memcheck), the one whose upstream answers after 300 ms of a
#               one-second time-out, which memcheck's slowness turns into time-outs, and the one
#               that paces a sender at 2,000 queries a second for 1.5 s, which memcheck's relay
#               cannot read as fast
#   as-nobody   the cases about refused permissions, which skip as root (tests/as-nobody.sh)
#   throttled   the case that needs a throttled loopback (tests/throttled-loopback.sh)
#
# Read by CTest after the discovered tests (vellomir_tests_TESTS), so this is the one place that
# says which tests a run takes. Every rule below must match a test: one that matches none (a test
# renamed, a suite moved) fails the test TestLabelRules, naming the rule, so that no run loses
# tests silently.

# LABEL:REGEX: the tests whose CTest name matches get the label. A "-" before the label
# takes the matching tests out of it again.
set(vellomir_label_rules
    "threads:^Relay"
    "threads:^HostAddress"
    "threads:^BackgroundWorkerTest[.]"
    "threads:^CacheThreads[.]"
    "threads:^ServiceRequestThreads[.]"
    "threads:^UdpWaiter"
    "threads:^ExecutableServiceTest[.]"
    "threads:/ExecutableStopTest[.]"
    "threads:^MetricsEndpoint"
    "threads:/MetricsCrowdTest[.]"
    "threads:/MetricsFloodTest[.]"
    "threads:/MetricsHeadFramingTest[.]"
    "threads:/MetricsLateHeadTest[.]"
    "threads:^ExecutableMetricsTest[.]"
    "threads:^TcpRetryWorker[.]"
    "threads:/RelayTcpRetryFailure[.]"
    "threads:^ExecutableTcpRetryTest[.]"
    "threads:/ExecutableCutAnswerTest[.]"
    "threads:^RecordRingThreads[.]"
    "threads:DnstapWriter"
    "threads:DnstapRelay"
    "threads:^DnstapExecutable[.]"
    "memcheck:^Relay"
    "memcheck:^HostAddress"
    "memcheck:^CacheThreads"
    "memcheck:/RelayTcpRetryFailure[.]"
    "-memcheck:^RelayAccounting[.]"
    "-memcheck:^RelayFlood[.]"
    "-memcheck:^RelayPoisoning[.]ForwardedQueriesSpreadOverPortsAndCarryTheRelaysOwnIds$"
    "-memcheck:^RelayConcurrency[.]SlowUpstreamDoesNotHoldBackOtherQueries$"
    "-memcheck:^RelayRatePerClient[.]"
    "as-nobody:WithoutWriteAccess"
    "as-nobody:TurnedReadOnly"
    "as-nobody:RootIsReadOnly"
    "as-nobody:WithoutFullAccess"
    "throttled:ThrottledLoopback")

if(vellomir_tests_TESTS)
  set(vellomir_unmatched_rules "")
  # Each rule's matches first, so that a later "-" rule can take tests out again.
  foreach(rule IN LISTS vellomir_label_rules)
    string(FIND "${rule}" ":" colon)
    string(SUBSTRING "${rule}" 0 ${colon} label)
    math(EXPR colon "${colon} + 1")
    string(SUBSTRING "${rule}" ${colon} -1 pattern)
    set(matched FALSE)
    foreach(test IN LISTS vellomir_tests_TESTS)
      if(test MATCHES "${pattern}")
        set(matched TRUE)
        string(MD5 id "${test}")
        if(label MATCHES "^-(.*)")
          list(REMOVE_ITEM vellomir_labels_${id} "${CMAKE_MATCH_1}")
        else()
          list(REMOVE_ITEM vellomir_labels_${id} "${label}")
          list(APPEND vellomir_labels_${id} "${label}")
        endif()
      endif()
    endforeach()
    if(NOT matched)
      string(APPEND vellomir_unmatched_rules " '${label} ${pattern}'")
    endif()
  endforeach()
  foreach(test IN LISTS vellomir_tests_TESTS)
    string(MD5 id "${test}")
    if(vellomir_labels_${id})
      set_tests_properties("${test}" PROPERTIES LABELS "${vellomir_labels_${id}}")
    endif()
  endforeach()
  if(vellomir_unmatched_rules)
    add_test(TestLabelRules sh -c
             "echo 'label rules that match no test (renamed?):${vellomir_unmatched_rules}'; exit 1")
  else()
    add_test(TestLabelRules sh -c "echo 'every label rule matches a test'")
  endif()
endif()
