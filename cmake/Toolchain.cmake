# How everything in the project is compiled.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE Release)
endif()
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

find_program(CCACHE ccache)
if(CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE})
endif()

# What any code that includes Vesk's headers must be compiled with. The x87's 80-bit intermediates would change
# results, and the bodies of values are reached through biased pointers.
set(VESK_ABI_FLAGS -m32 -msse2 -mfpmath=sse -fno-strict-aliasing -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64)

# GCC 12 takes every empty std::optional for a value that may be uninitialized.
set(VESK_WARNING_FLAGS -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized -Werror)

# What an embedder or an extension compiles against. The build's own tools do not: they are programs for this machine.
add_library(vesk_headers INTERFACE)
add_library(Vesk::headers ALIAS vesk_headers)
set_target_properties(vesk_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(vesk_headers INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
target_compile_options(vesk_headers INTERFACE ${VESK_ABI_FLAGS})
target_link_options(vesk_headers INTERFACE -m32)
target_compile_features(vesk_headers INTERFACE cxx_std_20)

# A build laid out by counts: the training preset counts how often each branch is taken and each function called
# while the benchmark's workloads run, and the trained preset then places, inlines and orders the code by those
# counts. What the workloads never ran is compiled as it is without counts. The count files are named relative to
# the build folder, so that the two folders can share them; the generated parser still names its own folder in its
# line marks, which the check of the counts against the sources would take for a change.
set(VESK_PROFILE "" CACHE STRING "generate: count what the code does; use: compile by the counts")
set(VESK_PROFILE_DIR "" CACHE PATH "Where the counts are written and read")
set(VESK_PROFILE_FLAGS)
if(VESK_PROFILE STREQUAL generate)
    set(VESK_PROFILE_FLAGS -fprofile-generate=${VESK_PROFILE_DIR} -fprofile-update=single)
elseif(VESK_PROFILE STREQUAL use)
    set(VESK_PROFILE_FLAGS -fprofile-use=${VESK_PROFILE_DIR} -fprofile-partial-training -Wno-missing-profile
        -Wno-coverage-mismatch)
elseif(VESK_PROFILE)
    message(FATAL_ERROR "VESK_PROFILE is generate, use or empty, not ${VESK_PROFILE}")
endif()
if(VESK_PROFILE_FLAGS)
    list(APPEND VESK_PROFILE_FLAGS -fprofile-prefix-path=${PROJECT_BINARY_DIR})
endif()

if(VESK_SANITIZE)
    # A biased body pointer lies outside its allocation by design, which is all that object-size would report.
    set(sanitizers -fsanitize=address,undefined -fno-sanitize=object-size -fno-sanitize-recover=all)
    target_compile_options(vesk_headers INTERFACE ${sanitizers} -fno-omit-frame-pointer)
    target_link_options(vesk_headers INTERFACE ${sanitizers})
endif()

if(VESK_FUZZ)
    # Warnings are GCC's business. Clang tells of its sanitizer in another way than the one the allocator asks about.
    set(VESK_WARNING_FLAGS -w)
    target_compile_options(vesk_headers INTERFACE -fsanitize=fuzzer-no-link -D__SANITIZE_ADDRESS__)
endif()
