# Read by CTest after the discovered tests: the broken-reply run goes alone.
set_tests_properties(ReplyFuzz.EveryCallSurvivesBrokenReplies PROPERTIES RUN_SERIAL TRUE)
