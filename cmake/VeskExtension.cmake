# vesk_add_extension(My::Module SOURCE... [DIRECTORY folder])
#
# Builds the compiled half of a module, as the target My_Module. DynaLoader finds it when the folder, by default the
# current build folder, is in @INC. The interpreter's symbols stay undefined: they come from whatever loads it.
function(vesk_add_extension module)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" DIRECTORY "")
    if(NOT arg_DIRECTORY)
        set(arg_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    endif()
    string(REPLACE "::" "_" target ${module})
    string(REPLACE "::" "/" folder ${module})
    vesk_extension_file_name(file_name ${module})

    add_library(${target} MODULE ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${target} PRIVATE Vesk::headers)
    target_link_options(${target} PRIVATE LINKER:--as-needed)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        OUTPUT_NAME ${file_name}
        SUFFIX .dll
        LIBRARY_OUTPUT_DIRECTORY ${arg_DIRECTORY}/auto/${folder}
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# What mod2fname makes of a module's name: up to six characters of its last part, and two letters from a hash of all.
function(vesk_extension_file_name result module)
    string(REPLACE "::" ";" parts ${module})
    list(REVERSE parts)
    list(GET parts 0 innermost)
    string(SUBSTRING ${innermost} 0 6 stem)

    string(JOIN "" text ${parts})
    string(HEX ${text} digits)
    string(REGEX MATCHALL ".." bytes ${digits})
    set(hash 0)
    foreach(byte ${bytes})
        math(EXPR hash "(${hash} * 33 + (0x${byte} ^ 0x80) - 0x80) & 0xFFFFFFFF") # the bytes are signed
    endforeach()
    math(EXPR hash "(${hash} + 1106) & 0xFFFFFFFF")
    math(EXPR first "65 + ${hash} % 26")
    math(EXPR second "65 + ${hash} / 26 % 26")
    string(ASCII ${first} ${second} letters)
    set(${result} ${stem}${letters} PARENT_SCOPE)
endfunction()
