# The modules that the SM extension adds to the library (relative to this folder).
set(SM_LIBRARY_SOURCES
  library/sm2.c
  library/sm2p256.c
  library/sm3.c
  library/sm4.c
)
list(TRANSFORM SM_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
