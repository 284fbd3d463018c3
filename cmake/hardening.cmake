# The hardening Debian gives every package, for builds with plain CMake too: the program decodes
# bytes that other processes send. Each flag is added only when the builder's own flags (for
# example from dpkg-buildflags) do not already choose it, so theirs win, and only when the
# compiler and target know it.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckPIESupported)

option(MPRIS_HARDENING "Build with the standard hardening flags the builder's flags lack" ON)
if(NOT MPRIS_HARDENING)
  return()
endif()

string(TOUPPER "${CMAKE_BUILD_TYPE}" mpris_config)
set(mpris_cflags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${mpris_config}}")
set(mpris_ldflags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_EXE_LINKER_FLAGS_${mpris_config}}")

# Most distributions' compilers make position-independent executables already; asking CMake for
# it there would only turn the libraries' -fPIE into -fPIC.
check_cxx_source_compiles("
  #if !defined(__PIE__)
  #error not pie
  #endif
  int main() { return 0; }" MPRIS_PIE_BY_DEFAULT)
if(NOT MPRIS_PIE_BY_DEFAULT)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()

if(NOT mpris_cflags MATCHES "-f(no-)?stack-protector")
  check_cxx_compiler_flag(-fstack-protector-strong MPRIS_HAVE_STACK_PROTECTOR)
  if(MPRIS_HAVE_STACK_PROTECTOR)
    add_compile_options(-fstack-protector-strong)
  endif()
endif()

if(NOT mpris_cflags MATCHES "-f(no-)?stack-clash-protection")
  check_cxx_compiler_flag(-fstack-clash-protection MPRIS_HAVE_STACK_CLASH)
  if(MPRIS_HAVE_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
endif()

# Only x86 has it; other targets refuse the flag, which the check finds.
if(NOT mpris_cflags MATCHES "-fcf-protection")
  check_cxx_compiler_flag(-fcf-protection MPRIS_HAVE_CF_PROTECTION)
  if(MPRIS_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
endif()

# Fortified functions need optimisation (glibc warns without it), and the sanitizers intercept
# the plain functions instead. A compiler that defines the macro itself (Ubuntu's do) keeps its
# own level: defining it again would be a redefinition warning.
if(NOT mpris_cflags MATCHES "_FORTIFY_SOURCE" AND NOT MPRIS_SANITIZE AND NOT MPRIS_TSAN)
  set(CMAKE_REQUIRED_FLAGS "-O2")
  check_cxx_source_compiles("
    #include <cstdio>
    #if defined(_FORTIFY_SOURCE)
    #error predefined
    #endif
    int main() { return 0; }" MPRIS_FORTIFY_NOT_PREDEFINED)
  unset(CMAKE_REQUIRED_FLAGS)
  # Level 3 also checks buffers whose size is known only at run time
  # (__builtin_dynamic_object_size); it needs gcc 12 or clang 16 and glibc 2.34. Newer compilers
  # prove more of level 2's checks needless: at level 2 gcc 16 leaves this program none at all.
  set(mpris_fortify 2)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
     OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang"
         AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16))
    check_cxx_source_compiles("
      #include <cstdio>
      #if !defined(__GLIBC__) || !__GLIBC_PREREQ(2, 34)
      #error glibc before 2.34
      #endif
      int main() { return 0; }" MPRIS_GLIBC_FORTIFY_3)
    if(MPRIS_GLIBC_FORTIFY_3)
      set(mpris_fortify 3)
    endif()
  endif()
  # The build type's flags or the builder's must optimise: Debug and a bare empty type do not.
  if(MPRIS_FORTIFY_NOT_PREDEFINED AND (mpris_config MATCHES "^(RELEASE|RELWITHDEBINFO|MINSIZEREL)$"
     OR mpris_cflags MATCHES "(^| )-O[1-3sgz]?( |$)"))
    add_compile_definitions(_FORTIFY_SOURCE=${mpris_fortify})
  endif()
endif()

if(NOT mpris_ldflags MATCHES "-z,?relro")
  add_link_options(LINKER:-z,relro)
endif()
if(NOT mpris_ldflags MATCHES "-z,?now")
  add_link_options(LINKER:-z,now)
endif()
