// Hooks in @INC. A hook answers with any of: a reference to text, a handle, and a generator sub with its state. The
// text is compiled first; then come the handle's lines, which the generator may change or make up, finding each in $_.
#include "engine/pp_ctl/control.h"

// ---- Calling a hook

static I32 run_hook(SV* hook, SV* name) {
    push_mark();
    push_item(hook);
    push_item(name);
    if (hook->is_object_reference()) return Vesk_call_method("INC", CALL_LIST);
    SV* code = hook->is_reference_to(SvType::PVAV) ? or_undef(hook->rv()->as<AV>()->fetch(0)) : hook;
    return Vesk_call_sv(code, CALL_LIST);
}

// The compiler closes the stream, so the handle must forget it.
static VeskIO* take_stream(GV* gv) {
    IO* io = io_of(gv);
    if (!io) return nullptr;
    if (io->ofp() && io->ofp() != io->ifp()) Vesk_VeskIO_close(io->ofp());
    io->ofp() = nullptr;
    return std::exchange(io->ifp(), nullptr);
}

static bool refers_to_text(const SV* sv) {
    return sv->is_reference() && sv->rv()->type() <= SvType::PVLV && !sv->rv()->is_glob();
}

// The values are counted.
static HookSource read_answer(I32 first, I32 count) {
    HookSource source;
    I32 end = first + count;
    auto item = [&] { return first < end ? or_undef(VK_stack_base[first]) : &VK_sv_undef; };

    if (refers_to_text(item())) {
        SV* text = item()->rv();
        text->get_magic();
        std::string_view bytes = text->is_defined() ? text->text(CONV_NONE) : "";
        source.text = new_string(bytes, text->is_utf8());
        first++;
    }
    if (SV* handle = item()->is_reference() ? item()->rv() : item(); handle->is_glob()) {
        source.has_handle = true;
        source.stream = take_stream(handle->as<GV>());
        first++;
    }
    if (item()->is_reference_to(SvType::PVCV)) {
        source.generator = retain(item());
        if (++first < end) source.state = retain(item());
    }
    return source;
}

HookSource call_inc_hook(SV* hook, SV* name) {
    I32 mark = stack_height();
    enter_scope_with_temporaries();
    I32 count = run_hook(hook, name);
    HookSource source = read_answer(mark + 1, count);
    cut_stack_to(mark);
    leave_scope_with_temporaries();

    for (SV* value : {source.text, source.generator, source.state}) {
        if (value) push_temporary(value);
    }
    if (!source.stream && (source.text || source.generator)) source.stream = VeskIO_open("/dev/nul", "r");
    return source;
}

// ---- Feeding its answer to the compiler

namespace {

// The filter's data owns an array with these elements, so that they go with it even if the file is never read to its
// end.
enum FilterPart : I32 { CACHE, GENERATOR, STATE };

struct HookFilter {
    bool has_handle;
    SV* cache;  // text that the compiler has not had yet
    SV* generator;
    SV* state;

    static HookFilter at(int index) {
        IO* data = keep_alive(filter_data(index))->as<IO>();
        AV* parts = find_magic(data, MAGIC_EXT)->MG_OBJ->as<AV>();
        return {data->lines() != 0, parts->fetch(CACHE), parts->fetch(GENERATOR), parts->fetch(STATE)};
    }
};

}  // namespace

static constexpr STRLEN INCOMPLETE = std::string_view::npos;

// The length of the first whole line or block of the text.
static STRLEN first_portion(std::string_view text, STRLEN block_size) {
    if (block_size) return text.size() >= block_size ? block_size : INCOMPLETE;
    STRLEN newline = text.find('\n');
    return newline == std::string_view::npos ? INCOMPLETE : newline + 1;
}

static void append_text(SV* buffer, std::string_view text, bool utf8) {
    if (!buffer->is_defined()) buffer->set_text("");
    Vesk_sv_catsv_flags(buffer, mortal_string(text, utf8), CONV_NONE);
}

static void move_from_cache(SV* cache, SV* buffer, STRLEN length) {
    append_text(buffer, cache->pv_view().substr(0, length), cache->is_utf8());
    Vesk_sv_chop(cache, cache->pv() + length);
}

static I32 run_generator(const HookFilter& filter, SV* line, I32 status) {
    enter_scope();
    localize_topic();
    raise_temporaries_floor();
    set_topic(line);
    push_mark();
    push_item(mortal_integer(0));
    if (filter.state) push_item(filter.state);
    Vesk_call_sv(filter.generator, CALL_SCALAR);
    SV* answer = pop_value();
    if (answer->is_defined()) status = answer->integer();
    leave_scope_with_temporaries();
    return status;
}

// Appends the next line of the handle and the generator. What is more than was asked for waits in the cache.
static I32 read_upstream(const HookFilter& filter, int index, SV* buffer, STRLEN block_size) {
    SV* line = new_string("");
    push_temporary(line);
    I32 status = filter.has_handle ? Vesk_filter_read(index + 1, line, 0) : 0;
    if (filter.generator && status >= 0) status = run_generator(filter, line, status);

    line->get_magic();
    if (!line->is_defined()) return status;
    std::string_view text = line->text(CONV_NONE);
    STRLEN wanted = std::min(first_portion(text, block_size), text.size());
    if (wanted < text.size()) {
        filter.cache->set_text(text.substr(wanted), line->is_utf8());
        if (status == 0) status = 1;
    }
    append_text(buffer, text.substr(0, wanted), line->is_utf8());
    return status;
}

static I32 S_run_inc_hook_filter(int index, SV* buffer, int max_length);

static I32 read_through_filter(int index, SV* buffer, STRLEN block_size) {
    HookFilter filter = HookFilter::at(index);
    STRLEN cached = filter.cache->cur();
    if (cached) {
        STRLEN portion = first_portion(filter.cache->pv_view(), block_size);
        move_from_cache(filter.cache, buffer, std::min(portion, cached));
        if (portion != INCOMPLETE) return 1;
        if (block_size) block_size -= cached;
    }
    I32 status = read_upstream(filter, index, buffer, block_size);
    if (status <= 0) Vesk_filter_del(S_run_inc_hook_filter);
    return status == 0 && cached ? 1 : status;
}

static I32 S_run_inc_hook_filter(int index, SV* buffer, int max_length) {
    enter_scope_with_temporaries();
    I32 status = read_through_filter(index, buffer, max_length);
    leave_scope_with_temporaries();
    return status;
}

void add_inc_hook_filter(const HookSource& source) {
    if (!source.text && !source.generator) return;
    AV* parts = mortal(new_array());
    Vesk_av_store(parts, CACHE, source.text ? retain(source.text) : new_string(""));
    if (source.generator) Vesk_av_store(parts, GENERATOR, retain(source.generator));
    if (source.state) Vesk_av_store(parts, STATE, retain(source.state));

    IO* data = Vesk_filter_add(S_run_inc_hook_filter, nullptr)->as<IO>();
    data->lines() = source.has_handle;
    Vesk_sv_magicext(data, parts, MAGIC_EXT, nullptr, nullptr, 0);
}
