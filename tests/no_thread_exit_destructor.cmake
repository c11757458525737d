# A library that registers a thread-exit destructor (a thread_local with one) stays
# loaded after dlclose while any thread that touched it lives: the host's threads
# outlive Unload, and the plug-in's statics would survive into the next dlopen.
execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE symbols
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
if(symbols MATCHES "__cxa_thread_atexit")
  message(FATAL_ERROR "${LIBRARY} registers a thread-exit destructor (__cxa_thread_atexit)")
endif()
