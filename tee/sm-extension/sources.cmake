# The modules that the SM extension adds to the library (relative to this folder).
set(SM_LIBRARY_SOURCES
  library/fastpath.c
  library/sm2.c
  library/sm2p256.c
  library/sm3.c
  library/sm4.c
)
# The x86-64 fast paths: compiled only for that processor, each function
# with its own target attribute, so the library still runs on CPUs that
# lack the instructions (the portable code is taken there).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND SM_LIBRARY_SOURCES
    library/ghash_x86.c
    library/sm3_x86.c
    library/sm4_x86.c
  )
endif()
list(TRANSFORM SM_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
