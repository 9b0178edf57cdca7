# The modules that the SM extension adds to the library (relative to this folder).
set(SM_LIBRARY_SOURCES
  library/sm2.c
  library/sm2p256.c
  library/sm3.c
  library/sm4.c
)
# x86-64 only: the SM3 compression with AVX and BMI2, taken where CPUID
# reports them (each function carries its own target attribute).
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  list(APPEND SM_LIBRARY_SOURCES library/sm3_x86.c)
endif()
list(TRANSFORM SM_LIBRARY_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
