// The steps between an empty process and a compiled program, and back.
#pragma once

#include <span>

#include "vesk/vesk.h"

inline constexpr char NO_FILE[] = "/dev/nul";  // the script of a program that is all in the switches

// What the switches say about where the program is.
struct ProgramRequest {
    std::span<char*> arguments;    // what follows the switches
    const char* script = nullptr;  // when a switch names it
    bool search_path = false;      // -S
    bool extract = false;          // -x
    const char* directory = nullptr;
};

// The command line without its first word, and then VESK5OPT.
ProgramRequest process_switches(std::span<char*> arguments);
[[noreturn]] void S_print_usage();
[[noreturn]] void S_print_version();
void S_internals_v_xs(CV* cv);

// A null stream is standard input.
struct ProgramSource {
    VeskIO* stream = nullptr;
    bool is_setid = false;
};
ProgramSource S_open_program_file(const char* script, bool search_path);
void S_refuse_if_setid(char switch_letter, bool is_setid);
void S_check_setid_script(VeskIO* stream);
void S_skip_to_shebang(SV* line, VeskIO* stream);

void S_read_process_ids();
void S_create_main_package();
void S_create_std_handles();
void S_set_exec_name_var();
void S_set_runtime_vars(std::span<char*> arguments, char** env);

// The -C options, unless they wait for a UTF-8 locale that is not there.
inline bool unicode_option(U32 any) {
    return VK_unicode & any && (VK_utf8locale || !(VK_unicode & UnicodeOption::IF_LOCALE));
}

namespace Include {
inline constexpr U32 AT_FRONT = 0x01;
inline constexpr U32 OLDER_RELEASES = 0x02;  // these three: the subdirectories of that kind that exist
inline constexpr U32 THIS_RELEASE = 0x04;
inline constexpr U32 ARCHITECTURE = 0x08;
inline constexpr U32 NOT_ITSELF = 0x10;
inline constexpr U32 SUBDIRECTORIES = OLDER_RELEASES | THIS_RELEASE | ARCHITECTURE;
}  // namespace Include
void S_add_include_dir(std::string_view directory, U32 flags);
void S_build_include_path();

// After an exit: back to a scope depth, and to the main package.
void unwind_after_exit(I32 scope_index);
void unwind_to_main_stack();
void run_end_blocks(I32 scope_index);
inline void return_to_main_package() { replace_and_release(VK_curstash, retain(VK_defstash)); }

void free_main_program();
void S_reset_interp_vars();
void S_free_stacks();

// Unwinds everything and jumps with Jump::EXIT. The status has been set.
[[noreturn]] void S_exit_jump();
