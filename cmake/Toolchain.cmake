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
