// The names of the program and of loaded modules, and the subs about modules.
#include "os2/os2.h"

using namespace os2;

// What is wanted of a module, and what the number is that picks it.
namespace ModuleName {
constexpr IV HANDLE = 0;
constexpr IV SHORT = 1;
constexpr IV FULL = 2;
constexpr IV BY_ADDRESS = 0x100;
constexpr IV BY_HANDLE = 0x200;
}  // namespace ModuleName

static bool DosQueryModFromEIP(host::Module* module, U32* object, STRLEN size, char* name, U32* offset,
                               const void* address) {
    auto query = required_entry<decltype(host::query_module_of_address)>(Row::module_of_address);
    return !failed(query(module, object, size, name, offset, address));
}

static bool Dos32QueryHeaderInfo(host::Module module, U32 offset, void* buffer, STRLEN size, U32 request) {
    auto query = required_entry<decltype(host::query_header_info)>(Row::header_info);
    return !failed(query(module, offset, buffer, size, request));
}

static bool replaceModule(const char* target, const char* source, const char* backup) {
    return !failed(required_entry<decltype(host::replace_module)>(Row::replace_module)(target, source, backup));
}

// A new value, or the undefined one.
static SV* S_module_name(void* address_or_handle, IV how) {
    host::Module module = address_or_handle;
    char name[PATH_MAX];
    if (how & ModuleName::BY_HANDLE) {
        how &= ~ModuleName::BY_HANDLE;
        if (how == ModuleName::SHORT) Vesk_croak("Can't get short module name from a handle");
    } else if (U32 object, offset;
               !DosQueryModFromEIP(&module, &object, sizeof name, name, &offset, address_or_handle)) {
        return &VK_sv_undef;
    }
    if (how == ModuleName::HANDLE) return Vesk_newSVuv(reinterpret_cast<UV>(module));
    if (how != ModuleName::SHORT && failed(host::query_module_name(module, name, sizeof name))) return &VK_sv_undef;
    use_forward_slashes(name);
    return new_string(name);
}

static SV* own_module_name(IV how) { return S_module_name(reinterpret_cast<void*>(own_module_name), how); }

const char* S_own_dll_name(char* buffer, STRLEN size) {
    SV* name = own_module_name(ModuleName::FULL);
    if (!name->is_defined()) return "???";
    const char* result = name->cur() < size ? strcpy(buffer, name->pv()) : "???";
    release(name);
    return result;
}

static SV* module_name_of(SV* code, IV how) {
    code->get_magic();
    if (code->is_reference_to(SvType::PVCV) && code->rv()->as<CV>()->is_native()) {
        return S_module_name(reinterpret_cast<void*>(code->rv()->as<CV>()->fields().XSUB), how);
    }
    if (!(how & (ModuleName::BY_ADDRESS | ModuleName::BY_HANDLE))) Vesk_croak("Not an XSUB reference");
    return S_module_name(reinterpret_cast<void*>(code->integer(CONV_NONE)), how & ~ModuleName::BY_ADDRESS);
}

void XS_OS2_DLLname(CV*) {
    SubCall call(0, 2, "Usage: OS2::DLLname( [ how, [\\&xsub] ] )");
    IV how = call.integer_or(0, ModuleName::FULL);
    call.give(mortal(call.count() == 2 ? module_name_of(call[1], how) : own_module_name(how)));
}

static bool is_same_path(const char* one, const char* other) {
    auto plain = [](char c) { return host::is_slash(c) ? '/' : to_upper(c); };
    for (; *one && plain(*one) == plain(*other); one++) other++;
    return !*one && !*other;
}

// Where argument 0 is the system's name for the program in another spelling, that spelling is kept.
char* os2_execname() {
    const char* as_called = VK_origargv && VK_origargv[0] ? VK_origargv[0] : "";
    char name[PATH_MAX];
    if (!host::executable_name(name, sizeof name)) return free_at_scope_end(Vesk_savepv(as_called));
    char* result = free_at_scope_end(Vesk_savepv(is_same_path(name, as_called) ? as_called : name));
    use_forward_slashes(result);
    return result;
}

void XS_OS2_replaceModule(CV*) {
    SubCall call(1, 3, "Usage: OS2::replaceModule(target [, source [, backup]])");
    const char* target = call.text(0);
    const char* source = call.text_or(1, nullptr);
    if (!replaceModule(target, source, call.text_or(2, nullptr))) croak_with_os2error("replaceModule() error");
    call.give_true();
}

static void read_header(void* buffer, IV request, IV size, IV handle, IV offset) {
    if (Dos32QueryHeaderInfo(reinterpret_cast<host::Module>(handle), offset, buffer, size, request)) return;
    Vesk_croak("OS2::_headerInfo(%ld,%ld,%ld,%ld) error: %s", request, size, handle, offset, last_error_text());
}

static SV* header_text(IV request, IV size, IV handle, IV offset) {
    SV* text = mortal_buffer(size);
    read_header(text->pv(), request, size, handle, offset);
    text->set_length(size);
    return text;
}

void XS_OS2__headerInfo(CV*) {
    SubCall call(2, 4, "Usage: OS2::_headerInfo(req,size[,handle,[offset]])");
    IV request = call[0]->integer();
    IV size = call[1]->integer();
    if (size < 1 || static_cast<UV>(size) > LARGEST_BUFFER) Vesk_croak("OS2::_headerInfo(): unexpected size: %d", size);
    IV handle = call.integer_or(2, 0);
    call.give(header_text(request, size, handle, call.integer_or(3, 0)));
}

void XS_OS2_libPath(CV*) {
    SubCall call(0, 0, "Usage: OS2::libPath()");
    constexpr IV LIBPATH_LENGTH = 4, LIBPATH = 5;
    IV length;
    read_header(&length, LIBPATH_LENGTH, sizeof length, 0, 0);
    call.give(header_text(LIBPATH, length, 0, 0));
}
