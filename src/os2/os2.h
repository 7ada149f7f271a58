// What the files of the OS/2 layer share.
#pragma once

#include <cerrno>
#include <cstring>

#include "host/kernel.h"
#include "host/system_dlls.h"
#include "vesk/vesk.h"

namespace os2 {

using host::Status;

// Start-up and the installation of handlers come before the interpreter: no variables, no save stack and no croak.
inline bool interpreter_exists() { return VK_defstash != nullptr; }

// Stores a failure and croaks with it.
inline void check(Status status, const char* what) {
    if (failed(status)) croak_with_os2error(what);
}

inline const char* last_error_text() { return os2error(OS2_Vesk_data.rc); }

// For calls that may load or start code with its own idea of floating-point exceptions.
inline unsigned fp_control_word() { return host::control87(0, 0); }
inline void restore_fp_exception_masks(unsigned word) { host::control87(word, host::FP_EXCEPTION_MASKS); }

inline void replace_all(char* text, char from, char to) {
    while ((text = strchr(text, from))) *text++ = to;
}

inline void use_forward_slashes(char* path) { replace_all(path, '\\', '/'); }

inline char* copy_text(std::string_view text) { return Vesk_savepvn(text.data(), text.size()); }

// The rows of the entry table that the library itself uses.
enum class Row {
    query_libpath = 0,
    set_libpath,
    verify_pid,
    set_hosts,
    set_networks,
    set_protocols,
    set_services,
    next_host,
    next_network,
    next_protocol,
    next_service,
    end_hosts,
    end_networks,
    end_protocols,
    end_services,
    create_anchor,
    create_queue,
    destroy_queue,
    peek_message,
    get_message,
    dispatch_message,
    last_error,
    cancel_shutdown,
    module_of_address = 75,
    header_info,
    timer_frequency,
    timer,
    open_window_context = 102,
    open_context,
    query_capabilities,
    close_context,
    query_system_value = 108,
    set_system_value,
    replace_module = 114,
    performance_call,
};

// A row's entry, or a croak.
template <class Function>
Function* required_entry(Row row) {
    return reinterpret_cast<Function*>(loadByOrdinal(static_cast<int>(row), true));
}

// A row's entry, or null with the error stored.
template <class Function>
Function* optional_entry(Row row) {
    return reinterpret_cast<Function*>(loadByOrdinal(static_cast<int>(row), false));
}

// A row's entry, whose absence is reported as a failure of the call.
template <class Function>
Function* entry_for(Row row, const char* what) {
    Function* entry = optional_entry<Function>(row);
    if (!entry) croak_with_os2error(what);
    return entry;
}

// A system DLL by name, never from the file system. A failure is stored, and left for dlerror.
void* open_system_dll(const char* name);
// For a forked child.
void reload_system_dlls();

const char* installed_shell();
void store_pm_error();

// The arguments of a native sub whose usage message is spelled out in full.
class SubCall : public NativeCall {
public:
    SubCall(I32 least, I32 most, const char* usage) {
        if (count() < least || count() > most) Vesk_croak("%s", usage);
    }

    IV integer_or(I32 index, IV absent) const { return index < count() ? (*this)[index]->integer() : absent; }
    UV unsigned_or(I32 index, UV absent) const { return index < count() ? (*this)[index]->unsigned_integer() : absent; }

    // A copy, which the conversion of a later argument cannot disturb.
    const char* text(I32 index) const { return mortal_string((*this)[index]->text())->pv(); }
    const char* text_or(I32 index, const char* absent) const { return index < count() ? text(index) : absent; }

    bool is_defined(I32 index) const {
        (*this)[index]->get_magic();
        return (*this)[index]->is_defined();
    }

    void give_true() const { give(&VK_sv_yes); }
    void give_list(std::initializer_list<SV*> values) const {
        Stack stack = results();
        for (SV* value : values) stack.push(value);
        stack.store();
    }
};

// An empty mortal string, with room for a kernel call to fill in `size` bytes.
inline SV* mortal_buffer(STRLEN size) {
    SV* buffer = mortal_string("");
    buffer->reserve(checked_add(size, 1));
    return buffer;
}

inline constexpr UV LARGEST_BUFFER = IV_MAX - 1;

}  // namespace os2

extern I32 os2_process_type;  // read again in a forked child
extern I32 os2_start_process_type;

int S_get_process_type();  // -1 on failure
host::ProcessBlock* S_set_process_type(int type);
int S_exe_can_fork();

// The type is 0 for BEGINLIBPATH, positive for ENDLIBPATH and negative for the strict setting.
host::Status fill_extLibpath(int type, const char* first, const char* last, bool replace, const char* what);

// Removes the response file of one child, or with -1 those of all.
void S_forget_response_files(int pid);

enum class ServeMode { leave_alone = -1, not_serving, serving };
void S_create_mq(ServeMode mode, const char* failure);

void* find_myself();
const char* S_own_dll_name(char* buffer, STRLEN size);

#define OS2_SUB(name, function, prototype) void function(CV* cv);
#include "os2/subs.def"
#undef OS2_SUB
