// VeskIO::scalar: the layer that makes a file of a scalar's bytes.
//
// The program may change the scalar between any two operations, or read a line into it, so no pointer into its buffer
// is ever handed out. Writes go straight to the scalar. Reads copy out of it, no further ahead than the end of a line.
#include <vesk/vesk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

struct ScalarLayer : VeskIO_layer {
    SV* variable;  // counted; null once the layer is popped
    I64 position;  // of the next byte that the program reads or writes
    STRLEN filled;
    STRLEN unread;  // the last bytes of those filled, which lie at `position` in the scalar
    char window[1024];

    char* next_byte() { return window + filled - unread; }

    void move_to(I64 offset) {
        position = offset;
        filled = unread = 0;
    }

    int fail(int error) {
        flags |= F_ERROR;
        errno = error;
        return -1;
    }
};

}  // namespace

static ScalarLayer& self(VeskIO* f) { return *VeskIO_self<ScalarLayer>(f); }

static int refuse(int error) {
    errno = error;
    return -1;
}

static bool may_run_code(const SV* variable) { return variable->is_magical() || variable->is_reference(); }

// Magic and overloads run the program's code, which may close this very stream. While the slot is locked the layer
// stays allocated, and the operation finds it without its variable.
template <class Operation>
static auto guarded(VeskIO* f, Operation operation) {
    ScalarLayer& layer = self(f);
    if (!may_run_code(layer.variable)) [[likely]]
        return operation(layer);

    keep_alive(layer.variable);
    enter_scope();
    layer.head->flags++;
    call_at_scope_end([](void* slot) { static_cast<VeskIO_layer*>(slot)->flags--; }, layer.head);
    auto result = operation(layer);
    leave_scope();
    return result;
}

// Nothing, with errno set, when the scalar holds a character that is no byte or the stream has been closed.
static std::optional<std::string_view> contents(ScalarLayer& layer) {
    SV* value = layer.variable;
    value->get_magic();
    std::string_view text = value->is_defined() ? value->text(CONV_NONE) : "";
    if (!layer.variable) {
        errno = EBADF;
        return std::nullopt;
    }
    if (!value->is_utf8()) return text;

    if (!value->has(SvFlag::pPOK)) value = mortal_string(text, true);
    if (Vesk_sv_utf8_downgrade(value, true)) return value->pv_view();
    errno = EINVAL;
    return std::nullopt;
}

static int scalar_pushed(VeskIO* f, const char* mode, SV* arg, const VeskIO_function_table* tab) {
    if (!arg || !arg->is_reference() || arg->rv()->type() >= SvType::PVAV) return refuse(EINVAL);
    if (VeskIOBase_pushed(f, mode, arg, tab) != 0) return -1;
    SV* variable = arg->rv();
    if ((*f)->has(F_CANWRITE) && variable->is_readonly() && !variable->is_shared_key()) return refuse(EACCES);

    self(f).variable = retain(variable);
    self(f).flags |= F_OPEN;
    return guarded(f, [variable](ScalarLayer& layer) {
        if (layer.has(F_TRUNCATE)) {
            variable->set_text("", false);
            variable->set_magic();
            return 0;
        }
        auto bytes = contents(layer);
        if (bytes && layer.has(F_APPEND)) layer.move_to(bytes->size());
        return bytes ? 0 : -1;
    });
}

static int scalar_popped(VeskIO* f) {
    self(f).move_to(0);
    replace_and_release(self(f).variable, nullptr);
    return 0;
}

// There is nothing below this layer, so the rest of the list does not matter.
static VeskIO* scalar_open(const VeskIO_function_table* tab, VeskIO_list*, IV, const char* mode, int, int, int,
                           VeskIO* f, int arg_count, SV** args) {
    SV* reference = arg_count > 0 ? args[0] : nullptr;
    if (VeskIO_is_valid(f)) Vesk_VeskIO_close(f);
    return VeskIO_push(f ? f : VeskIO_allocate(), tab, mode, reference);
}

static SV* scalar_getarg(VeskIO* f, void*, int) { return Vesk_newRV(self(f).variable); }

// The copy is pushed for reading, since the original's own mode might empty the scalar.
static VeskIO* scalar_dup(VeskIO* f, VeskIO* old, void*, int) {
    const VeskIO_function_table* tab = (*old)->tab;
    U32 flags = (*old)->flags;
    I64 position = self(old).position;
    if (!VeskIO_push(f, tab, "r", mortal(scalar_getarg(old, nullptr, 0)))) return nullptr;
    self(f).flags = flags;
    self(f).move_to(position);
    return f;
}

static int scalar_fill(VeskIO* f) {
    if (!(*f)->has(F_CANREAD)) return self(f).fail(EBADF);
    return guarded(f, [](ScalarLayer& layer) {
        auto bytes = contents(layer);
        if (!bytes) return layer.fail(errno);
        if (layer.position >= I64{bytes->size()}) {
            layer.flags |= F_EOF;
            return -1;
        }
        bytes->remove_prefix(layer.position);
        std::string_view ahead(bytes->data(), std::min(bytes->size(), sizeof layer.window));
        STRLEN line_length = std::min(ahead.find('\n'), ahead.size() - 1) + 1;
        memcpy(layer.window, ahead.data(), line_length);
        layer.filled = layer.unread = line_length;
        layer.flags &= ~F_EOF;
        return 0;
    });
}

static ssize_t scalar_unread(VeskIO* f, const void* data, size_t count) {
    ScalarLayer& layer = self(f);
    bool was_just_read = count <= layer.filled - layer.unread && !memcmp(layer.next_byte() - count, data, count);
    if (!was_just_read) return VeskIOBase_unread(f, data, count);
    layer.unread += count;
    layer.position -= count;
    return count;
}

// A gap before the offset is filled with zeros.
static void overwrite(SV* string, STRLEN offset, std::string_view bytes) {
    STRLEN length = string->cur();
    STRLEN end = offset + bytes.size();
    if (end >= string->len()) string->reserve(end + length / 4 + 1);
    if (offset > length) memset(string->pv() + length, 0, offset - length);
    memcpy(string->pv() + offset, bytes.data(), bytes.size());
    if (end > length) string->set_length(end);
    string->mark_only(SvFlag::STRING);
}

static bool lies_within(const SV* variable, const char* data) {
    return variable->has(SvFlag::pPOK) && data >= variable->pv() && data < variable->pv_end();
}

static ssize_t write_bytes(ScalarLayer& layer, std::string_view bytes) {
    SV* variable = layer.variable;
    if (may_run_code(variable) || lies_within(variable, bytes.data())) bytes = mortal_string(bytes)->pv_view();

    auto before = contents(layer);
    if (!before) return layer.fail(errno);
    I64 offset = layer.has(F_APPEND) ? I64{before->size()} : layer.position;
    if (offset > IV_MAX - I64{bytes.size()}) return layer.fail(EFBIG);

    if (!variable->has(SvFlag::pPOK)) variable->set_text(mortal_string(*before)->pv_view(), false);
    variable->force_string(CONV_NONE);
    overwrite(variable, offset, bytes);
    layer.move_to(offset + bytes.size());
    variable->taint_if_needed();
    variable->set_magic();
    return bytes.size();
}

static ssize_t scalar_write(VeskIO* f, const void* data, size_t count) {
    if (!(*f)->has(F_CANWRITE)) return self(f).fail(EBADF);
    if (count == 0) return 0;
    return guarded(f, [=](ScalarLayer& layer) { return write_bytes(layer, {static_cast<const char*>(data), count}); });
}

static int scalar_seek(VeskIO* f, I64 offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return refuse(EINVAL);
    return guarded(f, [=](ScalarLayer& layer) {
        I64 origin = whence == SEEK_CUR ? layer.position : 0;
        if (whence == SEEK_END) {
            auto bytes = contents(layer);
            if (!bytes) return -1;
            origin = bytes->size();
        }
        I64 target;
        if (__builtin_add_overflow(origin, offset, &target) || target < 0) return refuse(EINVAL);
        layer.move_to(target);
        layer.flags &= ~F_EOF;
        return 0;
    });
}

static void scalar_set_ptrcnt(VeskIO* f, char*, ssize_t count) {
    ScalarLayer& layer = self(f);
    STRLEN unread = std::clamp<ssize_t>(count, 0, layer.filled);
    layer.position += I64{layer.unread} - unread;
    layer.unread = unread;
}

static const VeskIO_function_table SCALAR_LAYER = {
    .name = "scalar",
    .size = sizeof(ScalarLayer),
    .kind = LayerKind::RAW | LayerKind::POP_AT_DESTRUCTION,
    .pushed = scalar_pushed,
    .popped = scalar_popped,
    .open = scalar_open,
    .binmode = VeskIOBase_binmode,
    .getarg = scalar_getarg,
    .fileno = VeskIOBase_noop_fail,
    .dup = scalar_dup,
    .unread = scalar_unread,
    .write = scalar_write,
    .seek = scalar_seek,
    .tell = [](VeskIO* f) { return self(f).position; },
    .fill = scalar_fill,
    .get_base = [](VeskIO* f) { return &self(f).window[0]; },
    .get_bufsiz = [](VeskIO* f) -> ssize_t { return self(f).filled; },
    .get_ptr = [](VeskIO* f) { return self(f).next_byte(); },
    .get_cnt = [](VeskIO* f) -> ssize_t { return self(f).unread; },
    .set_ptrcnt = scalar_set_ptrcnt,
};

VESK_API void boot_VeskIO__scalar(CV*) {
    NativeCall call;
    VeskIO_define_layer(&SCALAR_LAYER);
    call.give_boolean(true);
}
